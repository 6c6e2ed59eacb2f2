// base/util/state_reset.h -- every subsystem's reset, registered beside its state and run from one place.
//
// A file that owns state (a file-level or function-level variable that
// changes while the client runs) registers, beside it, the reset that puts
// it back in its load-time state and names the records that reset covers:
//
//     ChannelState g_channel{};
//     QV_STATE_RESET(features, channel_reset, g_channel);
//
// A record that no reset of its file puts back (a test's switch, a count
// that runs across loads, a table of constant data built on first use) is
// named beside it with the reason:
//
//     QV_STATE_KEPT("a running count across loads", g_verifications);
//
// reset_all_state() runs every registered reset; unload and every test's
// set-up call it.  The state test reads the compiled objects' symbol tables
// and fails on a writable object that no such line in its file names.
#pragma once

namespace qv {

// The order the resets run in.  A reset may still use what a later stage
// resets (a worker stops before the lists it reads go); resets of one stage
// do not depend on each other.
enum class ResetStage { workers, top, features, base };

struct StateReset {
    const char* name;
    ResetStage stage;
    void (*reset)();
    StateReset* next;
};

// Links a registration in (at static construction); true.
bool register_state_reset(StateReset& entry);

// Runs every registered reset, stage by stage.
void reset_all_state();

// The registrations, for tests.
const StateReset* state_resets();

// Takes the records a registration names, so that the compiler checks that
// they exist; never evaluated.
template <typename... Records>
int state_records(const Records&...);

}  // namespace qv

#define QV_STATE_RESET(stage, reset, ...)                                                                    \
    static_assert(sizeof(::qv::state_records(__VA_ARGS__)) > 0, "the records a reset covers");              \
    namespace {                                                                                              \
    ::qv::StateReset qv_state_reset_entry{#reset, ::qv::ResetStage::stage, &reset, nullptr};                 \
    [[maybe_unused]] const bool qv_state_reset_linked = ::qv::register_state_reset(qv_state_reset_entry);   \
    }                                                                                                        \
    static_assert(true, "")

#define QV_STATE_KEPT(why, ...) static_assert(sizeof(::qv::state_records(__VA_ARGS__)) > 0, why)
