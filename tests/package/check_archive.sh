#!/usr/bin/env bash
# Checks one release archive of scripts/package.sh as a studio would take
# it: unpacked into a fresh directory outside the tree, its manifest
# verified and complete, the stripped library (the built library's checks)
# with the debug file its link names, the module-database line checked
# against the library, the
# pkg-config file, and the sample host built from the archive alone with
# find_package, run (under Wine for Windows) and its output compared with
# the guide's.  A project of the other system is refused by the config.
#
#   check_archive.sh --archive FILE --source DIR --qvpack PROGRAM
#                    --toolchain FILE --other-toolchain FILE --objdump PROGRAM
#                    [--emulator RUNNER]
set -uo pipefail

archive="" source_dir="" qvpack="" toolchain="" other_toolchain="" objdump="" emulator=""
while [ $# -gt 0 ]; do
  case "$1" in
    --archive) archive=$2; shift 2 ;;
    --source) source_dir=$2; shift 2 ;;
    --qvpack) qvpack=$2; shift 2 ;;
    --toolchain) toolchain=$2; shift 2 ;;
    --other-toolchain) other_toolchain=$2; shift 2 ;;
    --objdump) objdump=$2; shift 2 ;;
    --emulator) emulator=$2; shift 2 ;;
    *) echo "check_archive.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
for v in archive source_dir qvpack toolchain other_toolchain objdump; do
  [ -n "${!v}" ] || { echo "check_archive.sh: --${v//_/-} is missing" >&2; exit 2; }
done

work=$(mktemp -d)
faults=0
fail() { echo "FAIL: $*" >&2; faults=$((faults + 1)); }
finish() {
  if [ "$faults" -eq 0 ]; then
    rm -rf "$work"
    echo "$(basename "$archive"): every check passed"
    exit 0
  fi
  echo "$faults check(s) failed; the unpacked archive is kept in $work" >&2
  exit 1
}

name=$(basename "$archive")
case "$name" in
  *-linux-i386.tar.gz) name=${name%.tar.gz} library=lib/libqvcl.so
    tar -C "$work" -xzf "$archive" || { fail "cannot unpack $archive"; finish; } ;;
  *-windows-x86.zip) name=${name%.zip} library=bin/qvcl.dll
    (cd "$work" && unzip -q "$archive") || { fail "cannot unpack $archive"; finish; } ;;
  *) echo "check_archive.sh: $archive is not a release archive's name" >&2; exit 2 ;;
esac
version=${name#quorvane-client-}
version=${version%-*-*}
top="$work/$name"
# Everything lies below one directory named as the archive.
[ "$(ls -A "$work")" = "$name" ] || fail "the archive holds $(ls -A "$work" | tr '\n' ' ')instead of $name/ alone"
[ -d "$top" ] || finish

# The manifest covers every other file and each digest matches.
(cd "$top" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"
listed=$(sed 's/^[0-9a-f]\{64\}  //' "$top/SHA256SUMS")
present=$(cd "$top" && find . -type f ! -path ./SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort)
[ "$listed" = "$present" ] || fail "SHA256SUMS lists other files than the archive holds:
$(diff <(echo "$listed") <(echo "$present"))"

# What a studio needs, and the shipped copies of the sources equal to them.
for file in include/quorvane/host.h include/quorvane/agent.h "$library" "$library.debug" \
            lib/cmake/Quorvane/QuorvaneConfig.cmake lib/cmake/Quorvane/QuorvaneConfigVersion.cmake \
            lib/pkgconfig/quorvane-client.pc sample/minimal_host/CMakeLists.txt sample/minimal_host/minimal_host.c \
            docs/host-integration.md docs/server-admin.md docs/signing.md module-database-line.txt; do
  [ -f "$top/$file" ] || fail "$file is missing"
done
for file in include/quorvane/host.h include/quorvane/agent.h docs/*.md; do
  [ ! -f "$top/$file" ] || cmp -s "$top/$file" "$source_dir/$file" || fail "$file differs from the source tree's"
done
[ -x "$top/$library" ] || fail "$library is not executable"
# The sample is the guide's code block, as the shipped guide shows it.
cmake -DGUIDE="$top/docs/host-integration.md" -DNAME=minimal_host.c -DOUTPUT="$work/guide_host.c" \
  -P "$source_dir/tests/docs/extract_code.cmake" && cmp -s "$work/guide_host.c" "$top/sample/minimal_host/minimal_host.c" ||
  fail "sample/minimal_host/minimal_host.c is not the guide's minimal host"

# The shipped library passes the checks of the built one: ca and cb only,
# nothing needed beyond the system, no debug information inside but a link
# to the shipped debug file with that file's checksum, under 1 MB.
check_library() {  # script in tests/, its options
  local script=$1
  shift
  if ! cmake -DLIBRARY="$top/$library" -DOBJDUMP="$objdump" "$@" -P "$source_dir/tests/$script" >"$work/check.log" 2>&1; then
    cat "$work/check.log" >&2
    fail "the shipped $library fails tests/$script"
  fi
}
case "$library" in *.dll) check_library check_binary.cmake -DKIND=pe ;; *) check_library check_binary.cmake -DKIND=elf ;; esac
check_library check_release.cmake -DMAX_SIZE=1000000

# The module-database line: the library's own, under its version, and it
# verifies (digests and signature) with the keys the client trusts.
line=$(tr -d '\r' <"$top/module-database-line.txt")
client_version=$(PKG_CONFIG_PATH="$top/lib/pkgconfig" pkg-config --variable=client_version quorvane-client)
case "$line" in
  "<p> F C W $client_version "*) ;;
  *) fail "module-database-line.txt holds \"$line\", not the W line of client version $client_version" ;;
esac
[ "$(wc -l <"$top/module-database-line.txt")" -eq 1 ] || fail "module-database-line.txt holds more than one line"
if "$qvpack" pack --kind C --version "$client_version" "$top/$library" "$work/check.pkg" >/dev/null; then
  "$qvpack" verify "$work/check.pkg" "$line" >/dev/null || fail "the shipped line does not verify against $library"
else
  fail "qvpack cannot pack $library"
fi

# pkg-config, from wherever the archive was unpacked.
pc() { PKG_CONFIG_PATH="$top/lib/pkgconfig" pkg-config "$@" quorvane-client; }
[ "$(pc --modversion)" = "$version" ] || fail "pkg-config gives version $(pc --modversion), the archive's name $version"
cflags=$(pc --cflags | sed 's/ *$//')
[ -f "${cflags#-I}/quorvane/host.h" ] || fail "pkg-config's Cflags \"$cflags\" do not name the header directory"
cmp -s "$(pc --variable=library_file)" "$top/$library" || fail "pkg-config's library_file is not $library"
cmp -s "$(pc --variable=debug_file)" "$top/$library.debug" || fail "pkg-config's debug_file is not $library.debug"

# The sample, built with find_package from the archive alone; the library
# copied beside the program is the shipped one.
sample="$work/sample-build"
if cmake -S "$top/sample/minimal_host" -B "$sample" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
     -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$top" >"$work/sample.log" 2>&1 &&
   cmake --build "$sample" >>"$work/sample.log" 2>&1; then
  host=$(find "$sample" -maxdepth 1 -type f \( -name minimal_host -o -name minimal_host.exe \))
  copy="$sample/$(basename "$library")"
  cmp -s "$copy" "$top/$library" || fail "the sample's build did not copy $library beside the program"
  cmake -DGUIDE="$top/docs/host-integration.md" -DHOST="$host" -DLIBRARY="$copy" -DWORK="$work" \
    "-DEMULATOR=$emulator" -P "$source_dir/tests/docs/run_minimal_host.cmake" || fail "the sample host's run"
else
  cat "$work/sample.log" >&2
  fail "the sample does not build from the archive"
fi

# A project for the other system does not take this package.
if cmake -S "$top/sample/minimal_host" -B "$work/other-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$other_toolchain" \
     -DCMAKE_PREFIX_PATH="$top" >"$work/other.log" 2>&1; then
  fail "a project for the other system found this package"
elif ! grep -q "Quorvane client package for ${name#quorvane-client-"$version"-}, not for" "$work/other.log"; then
  cat "$work/other.log" >&2
  fail "the other system's project failed without saying that the package is for another system"
fi

finish
