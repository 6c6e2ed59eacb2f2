// module_load_test.cpp -- checked loads of module libraries: a file swapped
// between the check and the load (by a hook that runs just before the
// system loads the library) is not what gets loaded, while a check of the
// path followed by a load of the path loads the swapped file; libraries
// loaded from open files at the same time are each their own file; and a
// system library comes from the system directory only.
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/platform/platform.h"
#include "features/modules/agent.h"
#include "features/modules/signature.h"
#include "module_files.h"
#include "unit_client.h"

namespace qvtest {
namespace {

// The fixture library's constructor sets QV_FIXTURE_RAN (module_fixture.cpp).
bool fixture_code_ran() {
#ifdef _WIN32
    char value[8] = "";
    return GetEnvironmentVariableA("QV_FIXTURE_RAN", value, sizeof value) > 0;
#else
    return std::getenv("QV_FIXTURE_RAN") != nullptr;
#endif
}
void forget_fixture_run() {
#ifdef _WIN32
    SetEnvironmentVariableA("QV_FIXTURE_RAN", nullptr);
#else
    unsetenv("QV_FIXTURE_RAN");
#endif
}

// What the hook does just before the system loads a library: puts the
// unsigned fixture library in place of the target by a rename, as a racing
// writer with access to the directory would.
struct Swap {
    fs::path target;
    fs::path replacement;
    int calls = 0;
    bool swapped = false;
};
Swap g_swap;

void swap_before_load(const char*) {
    ++g_swap.calls;
    std::error_code ec;
    fs::rename(g_swap.replacement, g_swap.target, ec);
    g_swap.swapped = !ec;
}

class CheckedLoad : public UnitClient, protected ModuleFiles {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        ASSERT_FALSE(agent.empty());
        ASSERT_FALSE(fixture.empty());
        forget_fixture_run();
        write_file(client_dir / "qvcl.db", database_with(signed_database_line('A', kAgentVersion, agent, release.keys), release.keys));
        start();
    }
    void TearDown() override {
        qv::plat::set_library_load_hook(nullptr);
        forget_fixture_run();
        UnitClient::TearDown();
    }
    // The agent at target, and the fixture ready to be renamed over it.
    void arm_swap(const fs::path& target) {
        write_file(target, agent);
        g_swap = Swap{};
        g_swap.target = target;
        g_swap.replacement = target.string() + ".swap";
        write_file(g_swap.replacement, fixture);
        qv::plat::set_library_load_hook(swap_before_load);
    }
    std::string path_of(const fs::path& p) const { return client_style(p.parent_path()) + p.filename().string(); }
};

TEST_F(CheckedLoad, FileSwappedAfterTheCheckIsNotWhatLoads) {
    // The client's load: the agent is checked and loaded from one open file.
    arm_swap(client_dir / "qvag.dll");
    ASSERT_TRUE(qv::LoadAgentModule(&host.ctx));
    EXPECT_EQ(g_swap.calls, 1);
#ifdef _WIN32
    EXPECT_FALSE(g_swap.swapped) << "the held file cannot be replaced";
#else
    EXPECT_TRUE(g_swap.swapped) << "the path names the other file now";
#endif
    QvAgentEntryFn a = qv::agent_entry(&host.ctx);
    ASSERT_NE(a, nullptr) << "the checked agent is loaded";
    EXPECT_EQ(a(&host.ctx, QV_AGENT_VERSION, 0, nullptr), kAgentVersion);
    EXPECT_FALSE(fixture_code_ran()) << "no code of the unsigned library ran";
    qv::UnloadAgentModule(&host.ctx);

    // A check of the path and a load of the path, one after the other: the
    // swap between them wins, and the unsigned library's code runs.
    const fs::path other = client_dir / "dll" / agent_unpacked_name(kAgentVersion);
    arm_swap(other);
    const std::string path = path_of(other);
    ASSERT_TRUE(qv::CheckModuleFile(&host.ctx, path.c_str(), 'A'));
    qv::plat::LibraryHandle lib = qv::plat::library_open(path.c_str());
    ASSERT_NE(lib, nullptr);
    EXPECT_TRUE(g_swap.swapped);
    EXPECT_EQ(qv::plat::library_symbol(lib, QV_AGENT_ENTRY_NAME), nullptr);
    EXPECT_NE(qv::plat::library_symbol(lib, "cb"), nullptr) << "the swapped-in library loaded";
    EXPECT_TRUE(fixture_code_ran());
    qv::plat::library_close(lib);
}

// The install's probe of an unpacked agent and the staged client's probe go
// through the same checked load: a swap before the load changes nothing.
TEST_F(CheckedLoad, ProbesLoadTheCheckedFile) {
    const fs::path unpacked = client_dir / "dll" / agent_unpacked_name(kAgentVersion);
    arm_swap(unpacked);
    bool refused = true;
    qv::plat::LibraryHandle lib = qv::open_module_library(&host.ctx, path_of(unpacked).c_str(), 'A', &refused);
    ASSERT_NE(lib, nullptr);
    EXPECT_FALSE(refused);
    EXPECT_NE(qv::plat::library_symbol(lib, QV_AGENT_ENTRY_NAME), nullptr);
    EXPECT_EQ(qv::plat::library_symbol(lib, "cb"), nullptr);
    EXPECT_FALSE(fixture_code_ran());
    qv::plat::library_close(lib);
    EXPECT_FALSE(library_mapped(unpacked));
}

// An unsigned library is refused before any of its code runs.
TEST_F(CheckedLoad, UnsignedLibraryNeverRuns) {
    write_file(client_dir / "qvag.dll", fixture);
    EXPECT_FALSE(qv::LoadAgentModule(&host.ctx));
    EXPECT_FALSE(fixture_code_ran());
    EXPECT_FALSE(fs::exists(client_dir / "qvag.dll"));
    EXPECT_TRUE(console_has("Module refused, not loaded: " + path_of(client_dir / "qvag.dll") +
                            " (no module database record has its size and MD5 digests)"));
}

// Libraries loaded from open files at the same time are each the file they
// were loaded from, also when one is freed and another takes its place, and
// the bytes read through the open file are the file's.
TEST_F(CheckedLoad, LibrariesLoadedAtOnceAreEachTheirOwnFile) {
    const fs::path first = client_dir / "first.dll";
    const fs::path second = client_dir / "second.dll";
    const fs::path third = client_dir / "third.dll";
    write_file(first, agent);
    write_file(second, fixture);
    write_file(third, fixture);
    auto load = [](const fs::path& p, std::string* bytes) -> qv::plat::LibraryHandle {
        qv::plat::LibraryFile* f = qv::plat::library_file_open(p.string().c_str());
        if (!f) return nullptr;
        char buffer[1000];
        for (size_t n; (n = qv::plat::library_file_read(f, buffer, sizeof buffer)) > 0;) bytes->append(buffer, n);
        EXPECT_FALSE(qv::plat::library_file_failed(f));
        qv::plat::LibraryHandle lib = qv::plat::library_file_load(f);
        qv::plat::library_file_close(f);
        return lib;
    };
    std::string read_first, read_second, read_third;
    qv::plat::LibraryHandle a = load(first, &read_first);
    qv::plat::LibraryHandle b = load(second, &read_second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(read_first == agent);
    EXPECT_TRUE(read_second == fixture);
    EXPECT_NE(a, b);
    EXPECT_NE(qv::plat::library_symbol(a, QV_AGENT_ENTRY_NAME), nullptr);
    EXPECT_EQ(qv::plat::library_symbol(b, QV_AGENT_ENTRY_NAME), nullptr);
    EXPECT_NE(qv::plat::library_symbol(b, "cb"), nullptr);
    qv::plat::library_close(b);
    EXPECT_FALSE(library_mapped(second));
    forget_fixture_run();
    qv::plat::LibraryHandle c = load(third, &read_third);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_NE(qv::plat::library_symbol(c, "cb"), nullptr);
    EXPECT_TRUE(library_mapped(third));
    EXPECT_TRUE(fixture_code_ran());
    qv::plat::library_close(c);
    qv::plat::library_close(a);
    EXPECT_FALSE(library_mapped(first));
    EXPECT_FALSE(library_mapped(third));
    EXPECT_EQ(qv::plat::library_file_open((client_dir / "none.dll").string().c_str()), nullptr);
}

#ifdef _WIN32
// A library planted under a system library's name in the current (game's)
// directory is never taken: the system directory's is, and a name with a
// directory part is refused.
TEST(SystemLibrary, ComesFromTheSystemDirectoryOnly) {
    const fs::path dir = fs::temp_directory_path() / ("qvsys-" + unique_suffix());
    fs::create_directories(dir);
    fs::copy_file(QV_TEST_FIXTURE_LIBRARY, dir / "ddraw.dll");
    forget_fixture_run();
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    qv::plat::LibraryHandle lib = qv::plat::system_library_open("ddraw.dll");
    fs::current_path(before);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(qv::plat::library_symbol(lib, "cb"), nullptr);
    EXPECT_NE(qv::plat::library_symbol(lib, "DirectDrawCreate"), nullptr);
    EXPECT_FALSE(fixture_code_ran());
    qv::plat::library_close(lib);
    EXPECT_EQ(qv::plat::system_library_open("..\\ddraw.dll"), nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
#endif

}  // namespace
}  // namespace qvtest
