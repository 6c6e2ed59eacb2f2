// qvpack/main.cpp -- qvpack, the module packaging tool.
//
//   qvpack pack --kind A|C|S [--platform W|L|M] --version N MODULE PACKAGE
//       writes the module package of MODULE to PACKAGE and prints the
//       module database's file line that a master must carry for it;
//   qvpack line --kind A|C|S [--platform W|L|M] --version N MODULE
//       prints that line only;
//   qvpack verify PACKAGE "LINE"
//       unpacks PACKAGE and checks the module against the file line.
//
// Exit status 0 on success, 1 when a package does not verify or a file
// cannot be read or written, 2 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "protocol/module_package.h"
#include "qvpack/package.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qvpack pack --kind A|C|S [--platform W|L|M] --version N MODULE PACKAGE\n"
                 "       qvpack line --kind A|C|S [--platform W|L|M] --version N MODULE\n"
                 "       qvpack verify PACKAGE \"LINE\"\n");
    return 2;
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
    const char* files[2] = {nullptr, nullptr};
    int file_count = 0;
};

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--kind" || arg == "--platform" || arg == "--version") && i + 1 < argc) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "verify") {
        if (argc != 4) return usage();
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
        if (!qvpack::verify_package(package, line, &why)) {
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
    const qvpack::ModuleLine line = qvpack::describe_module(o.kind, o.platform, static_cast<int32_t>(o.version), module);
    std::printf("%s\n", qvpack::format_module_line(line).c_str());
    return 0;
}
