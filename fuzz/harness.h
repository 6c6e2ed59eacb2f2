// fuzz/harness.h -- what every fuzz driver shares: the client linked into the
// driver and hosted by the host kit, a controlled clock, a small game screen,
// a client directory of its own per process, and the frame passes and
// packets of a session.
//
// Each input starts from the library's load-time state (unload_client) with
// an empty client directory and a fresh host, so an input replays the same
// way on its own as in the middle of a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/host_kit.h"

namespace qvfuzz {

// The host of the current input.
qvhost::FakeHost& host();

// The controlled clock the client reads; advance() moves it on.
uint32_t now();
void advance(uint32_t ms);

// The client directory of this process (files written per input go here).
const std::string& client_dir();

// Starts an input: load-time state, an empty client directory, the host's
// sample tables, the switch table enabling the client.  With start_client
// the first frame pass runs (start-up); the console is cleared after it.
void begin_input(bool start_client = true);

// Ends an input that reached the module database: stops the resolver thread
// the reader and the merge start, so that no thread of the client holds
// memory while libFuzzer looks for leaks between inputs.
void end_input();

// Writes a file into the client directory.
void write_client_file(const char* name, std::string_view bytes);

// One frame pass well after the previous one; n of them.
void frame();
void frames(int n);

// Hands bytes to cb as a console command line (14) or a packet (13).
void command(std::string_view line);
void packet(std::string_view bytes);

// The host reports this server address from now on (query 105).
void connect(const char* address = "127.0.0.1:27960");

// A 'P' packet with the client's token around message (its NUL added), and
// an 'E' packet with message scrambled under the current channel key.
std::string plain_packet(std::string_view message);
std::string scrambled_packet(std::string_view message);

// Connects, delivers the server's control message and runs the passes that
// handle it: from then on the channel key is set and 'E' packets pass.
void open_session();

// Splits data at every "\n~~\n" into at most max_parts parts (the last one
// takes the rest).  The separator is in each driver's dictionary.
std::vector<std::string_view> split_parts(const uint8_t* data, size_t size, size_t max_parts);

}  // namespace qvfuzz
