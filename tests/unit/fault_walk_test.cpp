// fault_walk_test.cpp -- every file operation and allocation of start-up,
// qv_WriteCfg, the registered-names save and load, the other rewritten
// files, a screenshot's record and the module database (its load at
// start-up and its rewrites after a '1' packet, the update file and the web
// update), made to fail one at a time.
//
// For each scenario and each kind of operation (open, read, write, rename,
// delete, allocation) a first run counts the operations of that kind; then
// the scenario runs again once for every n, with the n-th operation failing
// (and once more with every operation from the n-th on failing).  Each run
// must end with every file either as it was or as the run without failures
// left it (a PNG file: as it was or complete), with no temporary file left
// unless a delete failed, with the console saying what failed where there
// is a text for it, and with a client that still answers the next command.
// Under the linux-asan preset the same runs are checked for memory errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <thread>

#include "base/client_state.h"
#include "base/util/fault_injection.h"
#include "fake_http.h"
#include "features/modules/web_update.h"
#include "unit_client.h"

namespace qvtest {
namespace {

namespace fault = qv::fault;

using Files = std::map<std::string, std::string>;  // path below the client directory -> bytes

struct Outcome {
    Files before;  // when the plan was armed
    Files after;
    std::vector<std::string> console;
    uint32_t counted = 0;
    uint32_t injected = 0;
    bool refused = false;  // the host's event was refused (its copy could not be allocated)

    int lines(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : console) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    bool same(const std::string& name, const Outcome& other) const {
        auto a = after.find(name), b = other.after.find(name);
        return (a == after.end()) == (b == other.after.end()) && (a == after.end() || a->second == b->second);
    }
    bool unchanged(const std::string& name) const {
        auto a = after.find(name), b = before.find(name);
        return (a == after.end()) == (b == before.end()) && (a == after.end() || a->second == b->second);
    }
};

class FaultWalk : public UnitClient {
  public:
    // What the scenarios below drive.
    using UnitClient::ca;
    using UnitClient::call;
    using UnitClient::frame;
    using UnitClient::host;

    bool refused = false;
    // Queues a console line as the host does; the client may refuse it.
    void command(const std::string& line) {
        if (queue_command(line) != 0) refused = true;
    }

  protected:
    FakeScreen screen;

    struct Scenario {
        const char* name;
        Files initial;                                       // files before the client starts
        bool started;                                        // start the client before the plan
        std::vector<std::string> setup;                      // console lines run before the plan
        std::function<void(FaultWalk&)> act;                 // what runs under the plan
        std::function<void(const Outcome&, const Outcome&)> check;   // (run, run without failures)
    };

    // Appended to, never rewritten: a failed append may leave half a line.
    static bool appended(const std::string& name) { return name == "qvsslog.htm" || name == "qvcl.log"; }
    static bool is_temporary(const std::string& name) {
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
    }
    static bool is_png(const std::string& name) {
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0;
    }
    static bool complete_png(const std::string& bytes) {
        static const std::string signature("\x89PNG\r\n\x1a\n", 8);
        static const std::string end("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
        return bytes.size() > signature.size() + end.size() && bytes.compare(0, 8, signature) == 0 &&
               bytes.compare(bytes.size() - end.size(), end.size(), end) == 0;
    }

    Files snapshot() const {
        Files out;
        for (const auto& e : fs::recursive_directory_iterator(client_dir))
            if (e.is_regular_file()) out[fs::relative(e.path(), client_dir).generic_string()] = read_file(e.path());
        return out;
    }

    void fresh() {
        UnitClient::TearDown();
        UnitClient::SetUp();
        host.server_address = "10.0.0.5:27960";
        screen.set_surface(64, 32, 32);
        screen.fill_coordinates();
        screen.normal = qv::plat::ScreenRect{0, 0, 64, 32};
        install_fake_screen(&screen);
    }

    Outcome run_once(const Scenario& s, const fault::Plan& plan) {
        fresh();
        for (const auto& [name, bytes] : s.initial) {
            const fs::path p = client_dir / name;
            fs::create_directories(p.parent_path());
            write_file(p, bytes);
        }
        if (s.started) {
            ca();
            for (const std::string& line : s.setup) {
                queue_command(line);
                frame();
            }
        }
        host.console.clear();
        Outcome r;
        r.before = snapshot();
        refused = false;
        fault::arm(plan);
        s.act(*this);
        r.counted = fault::counted();
        r.injected = fault::injected();
        fault::disarm();
        r.refused = refused;
        r.after = snapshot();
        r.console = host.console;
        // The client goes on: the next command is answered.
        host.console.clear();
        queue_command("qv_Ver");
        frame();
        bool answered = false;
        for (const auto& l : host.console) answered = answered || l.rfind("Quorvane Client", 0) == 0;
        EXPECT_TRUE(answered) << "no answer to qv_Ver after the run";
        return r;
    }

    void check_files(const Outcome& r, const Outcome& ref, unsigned ops) {
        for (const auto& [name, bytes] : r.after) {
            if (appended(name)) continue;
            if (is_temporary(name)) {
                // Only a failed delete may leave one behind.
                EXPECT_TRUE(ops & fault::bit(fault::kDelete)) << "temporary file left: " << name;
                continue;
            }
            auto old = r.before.find(name);
            auto expected = ref.after.find(name);
            const bool ok = (old != r.before.end() && old->second == bytes) ||
                            (expected != ref.after.end() && expected->second == bytes) ||
                            (is_png(name) && complete_png(bytes));
            EXPECT_TRUE(ok) << name << " is neither its old nor its new self (" << bytes.size() << " bytes): "
                            << bytes.substr(0, 80);
        }
        for (const auto& [name, bytes] : r.before) {
            if (!appended(name) && !r.after.count(name)) {
                EXPECT_FALSE(ref.after.count(name)) << name << " disappeared";
            }
        }
    }

    // Runs s once for every n with the n-th counted operation of the kinds
    // in ops failing (and, persistent, every one after it); returns the
    // number of operations counted.
    uint32_t walk_ops(const Scenario& s, unsigned ops, const std::string& label, bool one_shot, uint32_t& runs) {
        fault::Plan count;
        count.ops = ops;
        const Outcome ref = run_once(s, count);
        for (bool persistent : {false, true}) {
            if (!persistent && !one_shot) continue;
            for (uint32_t n = 1; n <= ref.counted; ++n) {
                SCOPED_TRACE(std::string(s.name) + ": " + label + " #" + std::to_string(n) +
                             (persistent ? " and after" : ""));
                fault::Plan plan;
                plan.ops = ops;
                plan.fail_at = n;
                plan.persistent = persistent;
                const Outcome r = run_once(s, plan);
                ++runs;
                EXPECT_GE(r.injected, 1u) << "the run took another path before the planned failure";
                check_files(r, ref, ops);
                if (s.check) s.check(r, ref);
                if (HasFailure()) return ref.counted;  // the first failing run says enough
            }
        }
        return ref.counted;
    }

    void walk(const Scenario& s) {
        std::string summary = std::string("fault walk ") + s.name + ":";
        uint32_t runs = 0;
        for (unsigned k = 0; k < fault::kOpCount && !HasFailure(); ++k) {
            const auto op = static_cast<fault::Op>(k);
            const uint32_t n = walk_ops(s, fault::bit(op), fault::op_name(op), true, runs);
            summary += std::string(" ") + fault::op_name(op) + " " + std::to_string(n);
        }
        // Everything fails from the n-th operation of any kind on, as on a
        // full disk that is also out of memory.
        if (!HasFailure()) walk_ops(s, fault::kAllOps, "any operation", false, runs);
        std::cout << summary << " (" << runs << " runs)\n";
    }
};

constexpr const char* kGameSettings = "cl_quorvane 1\r\n";
constexpr const char* kNames = "QV_REGNAMES\r\n\"Alice\" \"secret\" Full\r\n\"Bob\" \"pw2\" Partial\r\n";
constexpr const char* kImport = "QV_REGNAMES\r\n\"imported\" \"pw\" Partial\r\n";

// The names file after a save: the count line means the new file is in
// place, the error line that the old one is, and a save says one of them.
void check_names_save(const Outcome& r, const Outcome& ref) {
    if (r.refused) {
        EXPECT_TRUE(r.unchanged("regname.dat"));
        return;
    }
    const int written = r.lines("3 Registered Name Records written to ") + r.lines("2 Registered Name Records written to ") +
                        r.lines("1 Registered Name Record written to ");
    const int failed = r.lines("Error: could not write Registered Name file ");
    const int refused = r.lines("Error: could not add Registered Name Record");
    EXPECT_EQ(written + failed + refused, 1) << "one outcome line";
    if (written) {
        EXPECT_TRUE(r.same("regname.dat", ref));
    }
    if (failed || refused) {
        EXPECT_TRUE(r.unchanged("regname.dat"));
    }
}

TEST_F(FaultWalk, StartUp) {
    walk({"start-up",
          {{"qvclgame.cfg", kGameSettings},
           {"qvcl.cfg", ";settings\r\nqv_Sleep 80\r\nqv_LogToFile 1\r\nqv_load qvcllog.cfg\r\n"},
           {"qvcllog.cfg", "qv_LogUser \"someone\"\r\n"},
           {"qvsys.cfg", "QV_SYSTEM 0\r\n"},
           {"regname.dat", kNames},
           {"regname1.dat", kImport}},
          false,
          {},
          [](FaultWalk& w) {
              w.ca();
              for (int i = 0; i < 8; ++i) w.frame();
          },
          [](const Outcome& r, const Outcome& ref) {
              // The import goes only once its records are in the names file.
              if (!r.after.count("regname1.dat")) {
                  EXPECT_TRUE(r.same("regname.dat", ref));
              }
              if (r.lines("Error: could not write Registered Name file ")) {
                  EXPECT_TRUE(r.unchanged("regname.dat"));
              }
              if (r.lines("3 Registered Name Records written to ")) {
                  EXPECT_TRUE(r.same("regname.dat", ref));
              }
          }});
}

void check_config_written(const Outcome& r, const Outcome& ref, const std::string& name) {
    if (r.refused) return;
    const bool said = r.lines("Config File written to ") == 1;
    EXPECT_EQ(said, r.same(name, ref) && !r.unchanged(name)) << name;
}

TEST_F(FaultWalk, WriteCfg) {
    walk({"qv_WriteCfg",
          {{"qvclgame.cfg", kGameSettings}, {"qvcl.cfg", ";old settings\r\n"}, {"qvcllog.cfg", ";old logging\r\n"}},
          true,
          {"qv_Sleep 90", "qv_LogUser someone"},
          [](FaultWalk& w) {
              w.command("qv_WriteCfg");
              w.frame();
          },
          [](const Outcome& r, const Outcome& ref) { check_config_written(r, ref, "qvcl.cfg"); }});
}

TEST_F(FaultWalk, WriteCfgToANamedFile) {
    walk({"qv_WriteCfg mine.cfg",
          {{"qvclgame.cfg", kGameSettings}, {"mine.cfg", ";old settings\r\n"}},
          true,
          {"qv_SsLog 0"},
          [](FaultWalk& w) {
              w.command("qv_WriteCfg  mine.cfg ");
              w.frame();
          },
          [](const Outcome& r, const Outcome& ref) { check_config_written(r, ref, "mine.cfg"); }});
}

TEST_F(FaultWalk, SystemAndSwitchFiles) {
    walk({"qvsys.cfg and qvclgame.cfg",
          {{"qvclgame.cfg", "cl_quorvane 1\r\nother value with spaces\r\n"}, {"qvsys.cfg", "qv_system 1\r\n"}},
          true,
          {},
          [](FaultWalk& w) {
              w.host.server_address = QV_ADDRESS_NOT_CONNECTED;  // QV_SYSTEM may change only off line
              w.frame();
              w.command("QV_SYSTEM 0");
              w.frame();
              w.call(QV_CALL_DISABLE_NEXT_START);
          },
          nullptr});
}

TEST_F(FaultWalk, RegisteredNamesSave) {
    const Files files = {{"qvclgame.cfg", kGameSettings}, {"regname.dat", kNames}};
    walk({"qv_RegNameFull",
          files,
          true,
          {},
          [](FaultWalk& w) {
              w.command("qv_RegNameFull Carol pw3");
              w.frame();
          },
          check_names_save});
    walk({"qv_RegNameDel",
          files,
          true,
          {},
          [](FaultWalk& w) {
              w.command("qv_RegNameDel 1");
              w.frame();
          },
          check_names_save});
    walk({"qv_RegNamePw",
          files,
          true,
          {},
          [](FaultWalk& w) {
              w.command("qv_RegNamePw key1");
              w.frame();
          },
          check_names_save});
}

TEST_F(FaultWalk, RegisteredNamesLoad) {
    walk({"qv_RegNameFn",
          {{"qvclgame.cfg", kGameSettings}, {"regname.dat", kNames}, {"other.dat", kImport}},
          true,
          {},
          [](FaultWalk& w) {
              w.command("qv_RegNameFn other.dat");
              w.frame();
          },
          [](const Outcome& r, const Outcome& ref) {
              // All of the file, or a line that says why not.
              if (r.refused) return;
              const bool said = r.lines("Cannot load ") + r.lines("Error: could not add Registered Name Record") > 0;
              if (!said) {
                  EXPECT_EQ(r.lines("Added Registered Name Record: "), ref.lines("Added Registered Name Record: "));
              }
          }});
}

TEST_F(FaultWalk, ScreenshotRecord) {
    const std::time_t now = std::time(nullptr);
    const std::tm local = *std::localtime(&now);
    char stem[32];
    std::snprintf(stem, sizeof stem, "scrnshot/%02d%02d_000", local.tm_mon + 1, local.tm_mday);
    const std::string png = std::string(stem) + ".png";
    const std::string page = std::string(stem) + ".htm";
    walk({"screenshot record",
          {{"qvclgame.cfg", kGameSettings}, {png, "an older run's picture"}, {page, "an older run's page"}},
          true,
          {},
          [](FaultWalk& w) {
              w.command("qv_GetSs");
              for (int i = 0; i < 12; ++i) w.frame();
          },
          [png](const Outcome& r, const Outcome&) {
              if (r.refused) return;
              const auto file = r.after.find(png);
              ASSERT_NE(file, r.after.end());
              if (r.lines("Screenshot saved to ")) {
                  EXPECT_TRUE(complete_png(file->second));
              }
              if (r.lines("ERROR Creating Screenshot file ")) {
                  EXPECT_TRUE(r.unchanged(png));
              }
              if (!r.unchanged(png)) {
                  EXPECT_EQ(r.lines("Screenshot saved to "), 1);
              }
          }});
}

// ---- the module database ----------------------------------------------------------------

const std::string kDigestA = "0123456789ABCDEF0123456789ABCDEF";
const std::string kDigestB = "FEDCBA9876543210FEDCBA9876543210";
const std::string kDigestC = "00112233445566778899AABBCCDDEEFF";
// A database as the client writes it, with more than the defaults in it.
const std::string kDatabase = "\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n"
                              "<p> S 2 MASTER.QUORVANE.NET 1716 0\r\n"
                              "<p> F A W 41 1F400 " + kDigestA + " " + kDigestB + "\r\n"
                              "<p> S 3 QVMASTER1.QUORVANE.NET 1716 1\r\n"
                              "<p> S 5 QVMASTER2.QUORVANE.NET 1716 0\r\n"
                              "<p> S 8 MIRROR.EXAMPLE.ORG 27950 0\r\n";
// An update: a new version for master 2, a new master on a full database
// is no change, a new version for master 8.
const std::string kUpdate = "<p> S 2 master.quorvane.net 1716 0\r\n<p> F A W 42 1F404 " + kDigestC + " " + kDigestA +
                            "\r\n<p> S 8 mirror.example.org 27950 0\r\n<p> F C W 1061 20000 " + kDigestB + " " +
                            kDigestC + "\r\n";

// qvcl.db after a run: as it was, as the run without failures left it, or
// (where there was none) the file the run without failures made; never
// torn, empty or missing where one stood.
void check_database(const Outcome& r, const Outcome& ref) {
    if (r.before.count("qvcl.db")) {
        ASSERT_TRUE(r.after.count("qvcl.db")) << "qvcl.db disappeared";
        EXPECT_TRUE(r.unchanged("qvcl.db") || r.same("qvcl.db", ref)) << r.after.at("qvcl.db");
    }
    if (r.lines("Module database update refused") == 0 && r.lines("QV Web Update failed") == 0 &&
        r.after.count("qvcl.db") && !r.unchanged("qvcl.db")) {
        EXPECT_TRUE(r.same("qvcl.db", ref));
    }
}

TEST_F(FaultWalk, ModuleDatabaseLoadAtStartUp) {
    walk({"start-up with qvcl.db",
          {{"qvclgame.cfg", kGameSettings}, {"qvcl.db", kDatabase}},
          false,
          {},
          [](FaultWalk& w) {
              w.ca();
              for (int i = 0; i < 4; ++i) w.frame();
          },
          check_database});
}

TEST_F(FaultWalk, ModuleDatabasePacket) {
    walk({"'1' packet",
          {{"qvclgame.cfg", kGameSettings}, {"qvcl.db", kDatabase}},
          true,
          {},
          [](FaultWalk& w) {
              // Scrambled with the request key, as a master answers.
              const std::string key = qv::client_state().request_key;
              std::string packet = "QV_1";
              for (size_t i = 0; i < kUpdate.size(); ++i) packet += static_cast<char>(kUpdate[i] ^ key[i % key.size()]);
              if (w.call(QV_EVENT_PACKET, static_cast<int32_t>(packet.size()), packet.data(), 0) != 0) w.refused = true;
              w.frame();
              w.frame();
          },
          check_database});
}

TEST_F(FaultWalk, ModuleDatabaseUpdateFile) {
    for (const char* place : {"qvupdate.db", "htm/qvupdate.db"}) {
        walk({place,
              {{"qvclgame.cfg", kGameSettings}, {"qvcl.db", kDatabase}, {place, kUpdate}},
              false,
              {},
              [](FaultWalk& w) {
                  w.ca();  // start-up; the host is connected, so the job runs in the first passes
                  for (int i = 0; i < 4; ++i) w.frame();
              },
              [place](const Outcome& r, const Outcome& ref) {
                  check_database(r, ref);
                  // An update file that is gone was merged, or said why not.
                  if (!r.after.count(place) && !r.unchanged("qvcl.db")) {
                      EXPECT_TRUE(r.same("qvcl.db", ref));
                  }
              }});
    }
}

TEST_F(FaultWalk, ModuleDatabaseWebUpdate) {
    FakeHttp server("127.0.0.2", HttpScript{"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + kUpdate});
    ASSERT_NE(server.port(), 0);
    walk({"web update",
          {{"qvclgame.cfg", kGameSettings}, {"qvcl.db", kDatabase}},
          true,
          {"QV_WEBSERVER 127.0.0.2:" + std::to_string(server.port())},
          [](FaultWalk& w) {
              w.command("QV_WEBUPDATE");
              w.frame();
              w.frame();
              const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
              while (qv::web_update_running() && std::chrono::steady_clock::now() < end)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              w.frame();  // the periodic pass hands the outcome over
              w.frame();
          },
          [](const Outcome& r, const Outcome& ref) {
              check_database(r, ref);
              EXPECT_FALSE(r.after.count("qvsec.htm"));
          }});
}

}  // namespace
}  // namespace qvtest
