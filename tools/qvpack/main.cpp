// qvpack/main.cpp -- qvpack, the module packaging tool.
//
//   qvpack pack --kind A|C|S [--platform W|L|M] --version N [--key KEYFILE] MODULE PACKAGE
//       writes the module package of MODULE to PACKAGE and prints the
//       module database's file line that a master must carry for it,
//       signed with the release key's private file when one is given;
//   qvpack line --kind A|C|S [--platform W|L|M] --version N [--key KEYFILE] MODULE
//       prints that line only; both refuse an agent or client library that
//       reports another version than N (they load it to ask);
//   qvpack verify PACKAGE "LINE" [--public-key HEX]...
//       unpacks PACKAGE and checks the module against the file line, and
//       the line's signature under the public keys given (by default the
//       release keys this tool was built with, as the client is; a tool
//       built without keys checks the MD5 digests only, like such a client);
//   qvpack sign --key KEYFILE [--master ID] "LINE"
//       prints a master's S line, or with --master the M line of one of
//       its host records, with its signature appended;
//   qvpack keygen KEYFILE
//       makes a new release key pair: writes the private file (never over
//       an existing one) and prints the public key;
//   qvpack pubkey KEYFILE
//       prints the public key of a private file.
//
// Exit status 0 on success, 1 when a package does not verify or a file
// cannot be read or written, 2 for a wrong command line.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/options.h"
#include "protocol/module_package.h"
#include "qvpack/package.h"
#include "qvpack/reported_version.h"

namespace {

constexpr char kUsage[] =
    "usage: qvpack pack --kind A|C|S [--platform W|L|M] --version N [--key KEYFILE] MODULE PACKAGE\n"
    "       qvpack line --kind A|C|S [--platform W|L|M] --version N [--key KEYFILE] MODULE\n"
    "       qvpack verify PACKAGE \"LINE\" [--public-key HEX]...\n"
    "       qvpack sign --key KEYFILE [--master ID] \"LINE\"\n"
    "       qvpack keygen KEYFILE\n"
    "       qvpack pubkey KEYFILE\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

constexpr qvtool::OptionName kPackOptions[] = {
    {"--kind", true}, {"--platform", true}, {"--version", true}, {"--key", true}};
constexpr qvtool::OptionName kSignOptions[] = {{"--key", true}, {"--master", true}};
constexpr qvtool::OptionName kVerifyOptions[] = {{"--public-key", true}};

// The options of each command, checked before the command reads any: 0
// when every option is known and has its value (or --help was asked for,
// *help then set), else the exit status of the refusal.  Arguments that
// are not options are the command's files and lines.
template <size_t N>
int check_options(const qvtool::OptionName (&table)[N], int argc, char** argv, bool* help) {
    for (int i = 2; i < argc; ++i) {
        const qvtool::OptionName* known = nullptr;
        switch (qvtool::check_option(table, argc, argv, i, &known)) {
            case qvtool::OptionCheck::help:
                *help = true;
                return 0;
            case qvtool::OptionCheck::unknown:
                return qvtool::exit_status(qvtool::wrong_command_line("qvpack", kUsage, "unknown option %s", argv[i]));
            case qvtool::OptionCheck::needs_value:
                return qvtool::exit_status(qvtool::wrong_command_line("qvpack", kUsage, "%s needs a value", argv[i]));
            case qvtool::OptionCheck::known:
                if (known->takes_value) ++i;
                break;
            case qvtool::OptionCheck::not_option:
                break;
        }
    }
    return 0;
}

bool read_file(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const char* path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

struct Options {
    char kind = 0;
    char platform = 'W';
    long version = 0;
    const char* key_file = nullptr;
    const char* files[2] = {nullptr, nullptr};
    int file_count = 0;
};

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--key" && i + 1 < argc && !o.key_file) {
            o.key_file = argv[++i];
        } else if ((arg == "--kind" || arg == "--platform" || arg == "--version") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--version") {
                char* end = nullptr;
                o.version = std::strtol(value, &end, 10);
                if (*end || o.version < 1 || o.version > 999999) return false;
            } else if (std::strlen(value) != 1) {
                return false;
            } else if (arg == "--kind") {
                o.kind = value[0];
            } else {
                o.platform = value[0];
            }
        } else if (o.file_count < 2 && arg.rfind("--", 0) != 0) {
            o.files[o.file_count++] = argv[i];
        } else {
            return false;
        }
    }
    return o.kind && std::strchr(qv::proto::kModuleKinds, o.kind) && std::strchr(qv::proto::kModulePlatforms, o.platform) &&
           o.version > 0;
}

bool read_key(const char* path, qvpack::PrivateSeed& seed) {
    std::string text, why;
    if (!read_file(path, text)) {
        std::fprintf(stderr, "qvpack: cannot read %s\n", path);
        return false;
    }
    if (!qvpack::parse_private_key(text, seed, &why)) {
        std::fprintf(stderr, "qvpack: %s: %s\n", path, why.c_str());
        return false;
    }
    return true;
}

// Creates the private file readable by its owner alone; never replaces one.
bool write_new_key_file(const char* path, const std::string& text) {
    std::FILE* f = std::fopen(path, "rb");
    if (f) {
        std::fclose(f);
        std::fprintf(stderr, "qvpack: %s exists; a key file is never overwritten\n", path);
        return false;
    }
#ifndef _WIN32
    const mode_t old_mask = umask(077);
#endif
    f = std::fopen(path, "wb");
#ifndef _WIN32
    umask(old_mask);
#endif
    if (!f) {
        std::fprintf(stderr, "qvpack: cannot write %s\n", path);
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) {
        std::remove(path);
        std::fprintf(stderr, "qvpack: cannot write %s\n", path);
        return false;
    }
    return true;
}

// A module that reports another version than the one it is packed as
// unpacks on every client and is then refused by each: such a line is
// never printed.  Agents and client libraries of this platform are loaded
// and asked; of another platform's file the tool can only say that it did
// not read the version.  False when the versions differ.
bool reported_version_matches(const Options& o) {
    int32_t reported = 0;
    std::string why;
    if (!qvpack::read_reported_version(o.kind, o.files[0], &reported, &why)) {
        if (o.kind == 'A' || o.kind == 'C')
            std::fprintf(stderr, "qvpack: note: the version %s reports was not read (%s); it must report %ld\n",
                         o.files[0], why.c_str(), o.version);
        return true;
    }
    if (reported == o.version) return true;
    std::fprintf(stderr, "qvpack: %s reports version %ld, not %ld: clients would unpack it and refuse it; not packed\n",
                 o.files[0], static_cast<long>(reported), o.version);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        qvtool::show_help(kUsage);
        return 0;
    }
    bool help = false;
    int refused = 0;
    if (command == "pack" || command == "line") {
        refused = check_options(kPackOptions, argc, argv, &help);
    } else if (command == "sign") {
        refused = check_options(kSignOptions, argc, argv, &help);
    } else if (command == "verify") {
        refused = check_options(kVerifyOptions, argc, argv, &help);
    } else if (command == "keygen" || command == "pubkey") {
        // No options: a file name may not look like one.
        static constexpr qvtool::OptionName kNone[] = {{"", false}};
        refused = check_options(kNone, argc, argv, &help);
    } else {
        const char* what = command.rfind('-', 0) == 0 ? "option" : "command";
        return qvtool::exit_status(qvtool::wrong_command_line("qvpack", kUsage, "unknown %s %s", what, argv[1]));
    }
    if (help) {
        qvtool::show_help(kUsage);
        return 0;
    }
    if (refused) return refused;
    if (command == "keygen" || command == "pubkey") {
        if (argc != 3) return usage();
        qvpack::PrivateSeed seed{};
        if (command == "keygen") {
            if (!write_new_key_file(argv[2], qvpack::new_private_key_file(seed))) return 1;
        } else if (!read_key(argv[2], seed)) {
            return 1;
        }
        std::printf("%s\n", qvpack::key_hex(qvpack::public_key_of(seed)).c_str());
        return 0;
    }
    if (command == "sign") {
        const char* key_file = nullptr;
        const char* text = nullptr;
        long master_id = 0;
        bool for_master = false;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--key" && i + 1 < argc && !key_file) {
                key_file = argv[++i];
            } else if (arg == "--master" && i + 1 < argc && !for_master) {
                char* end = nullptr;
                master_id = std::strtol(argv[++i], &end, 10);
                if (*end || argv[i][0] == '\0') return usage();
                for_master = true;
            } else if (!text && arg.rfind("--", 0) != 0) {
                text = argv[i];
            } else {
                return usage();
            }
        }
        if (!key_file || !text) return usage();
        qvpack::PrivateSeed seed{};
        if (!read_key(key_file, seed)) return 1;
        std::string line, why;
        if (!qvpack::sign_master_line(text, for_master ? &master_id : nullptr, seed, line, &why)) {
            std::fprintf(stderr, "qvpack: %s\n", why.c_str());
            return 2;
        }
        std::printf("%s\n", line.c_str());
        return 0;
    }
    if (command == "verify") {
        if (argc < 4) return usage();
        std::vector<qvpack::PublicKey> keys;
        bool keys_given = false;
        for (int i = 4; i < argc; ++i) {
            qvpack::PublicKey k{};
            if (std::string(argv[i]) != "--public-key" || i + 1 >= argc || !qvpack::parse_public_key(argv[i + 1], k))
                return usage();
            keys.push_back(k);
            keys_given = true;
            ++i;
        }
        if (!keys_given) keys = qvpack::built_in_public_keys();
        qvpack::ModuleLine line;
        std::string why, package;
        if (!qvpack::parse_module_line(argv[3], line, &why)) {
            std::fprintf(stderr, "qvpack: %s\n", why.c_str());
            return 2;
        }
        if (!read_file(argv[2], package)) {
            std::fprintf(stderr, "qvpack: cannot read %s\n", argv[2]);
            return 1;
        }
        if (!qvpack::verify_package(package, line, &why) ||
            (!keys.empty() && !qvpack::verify_line_signature(line, keys, &why))) {
            std::printf("qvpack: %s does not verify: %s\n", argv[2], why.c_str());
            return 1;
        }
        std::printf("qvpack: %s verifies against %s\n", argv[2], qvpack::format_module_line(line).c_str());
        return 0;
    }
    if (command != "pack" && command != "line") return usage();
    Options o;
    if (!parse_options(argc, argv, o) || o.file_count != (command == "pack" ? 2 : 1)) return usage();
    std::string module;
    if (!read_file(o.files[0], module)) {
        std::fprintf(stderr, "qvpack: cannot read %s\n", o.files[0]);
        return 1;
    }
    if (!reported_version_matches(o)) return 1;
    if (command == "pack") {
        std::string package, why;
        if (!qvpack::make_package(module, package, &why)) {
            std::fprintf(stderr, "qvpack: %s: %s\n", o.files[0], why.c_str());
            return 1;
        }
        if (!write_file(o.files[1], package)) {
            std::fprintf(stderr, "qvpack: cannot write %s\n", o.files[1]);
            return 1;
        }
    } else if (module.empty()) {
        std::fprintf(stderr, "qvpack: %s: the module file is empty\n", o.files[0]);
        return 1;
    }
    qvpack::PrivateSeed seed{};
    if (o.key_file && !read_key(o.key_file, seed)) return 1;
    qvpack::ModuleLine line = qvpack::describe_module(o.kind, o.platform, static_cast<int32_t>(o.version), module);
    if (o.key_file) qvpack::sign_module_line(line, seed);
    std::printf("%s\n", qvpack::format_module_line(line).c_str());
    return 0;
}
