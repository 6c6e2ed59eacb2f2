// Unloading puts the printer, the random generator and the digest text that
// the host reads back to their load-time state, so that a test (or a
// reloaded library) starts from the same place as the first load.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "base/seeded_md5.h"
#include "base/util/random.h"
#include "top/startup.h"

namespace {

std::vector<int32_t> draws(int n) {
    std::vector<int32_t> out;
    for (int i = 0; i < n; ++i) out.push_back(qv::random_next());
    return out;
}

TEST(UnloadState, GeneratorStartsOverFromTheLoadTimeSeed) {
    qv::random_seed(1);
    const std::vector<int32_t> first = draws(4);
    qv::random_seed(987654);
    draws(3);
    qv::unload_client();
    EXPECT_EQ(draws(4), first);
}

TEST(UnloadState, PrinterLineAndDigestTextAreEmptied) {
    qv::unload_client();
    qv::ConsolePrint(nullptr, 0, "%s", "a line nobody shows");
    EXPECT_STREQ(qv::console_state().line, "a line nobody shows");
    const char* text = qv_seeded_md5_hex("abc", 3, 0);
    EXPECT_STREQ(text, "900150983CD24FB0D6963F7D28E17F72");
    qv::unload_client();
    EXPECT_STREQ(qv::console_state().line, "");
    EXPECT_STREQ(text, "") << "the host's pointer stays valid and reads empty";
}

}  // namespace
