// fake_names.h -- a name lookup for tests in place of the system's resolver.
//
// Names are answered from a table that tests fill (case-insensitive); an
// unknown name fails at once.  A lookup may be made to take time, and every
// lookup is counted with the thread that made it, so that tests can see
// which thread resolved what without touching the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qvtest {

struct FakeNames {
    std::mutex lock;
    std::map<std::string, std::string> addresses;  // upper-case name -> dotted quad
    std::set<std::thread::id> threads;             // threads that looked up names
    std::atomic<int> lookups{0};
    std::atomic<int> delay_ms{0};
};

inline FakeNames& fake_names() {
    static FakeNames names;
    return names;
}

inline std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline void fake_names_clear() {
    FakeNames& f = fake_names();
    std::lock_guard<std::mutex> hold(f.lock);
    f.addresses.clear();
    f.threads.clear();
    f.lookups = 0;
    f.delay_ms = 0;
}

inline void fake_name(const std::string& name, const std::string& address) {
    FakeNames& f = fake_names();
    std::lock_guard<std::mutex> hold(f.lock);
    f.addresses[upper(name)] = address;
}

inline bool fake_lookup(const char* name, char (&out)[16]) {
    FakeNames& f = fake_names();
    ++f.lookups;
    if (const int d = f.delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    std::lock_guard<std::mutex> hold(f.lock);
    f.threads.insert(std::this_thread::get_id());
    auto it = f.addresses.find(upper(name));
    if (it == f.addresses.end()) return false;
    std::strncpy(out, it->second.c_str(), sizeof out - 1);
    out[sizeof out - 1] = '\0';
    return true;
}

}  // namespace qvtest
