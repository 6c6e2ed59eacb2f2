// server/server_messages.cpp -- builders of the server-to-client inner
// messages.
#include "server/server_messages.h"

namespace qvsrv {

namespace {

const char* or_empty(const char* text) { return text ? text : ""; }

}  // namespace

void build_text(Message& m, const char* text) { format_message(m, "A%s", or_empty(text)); }

void build_value_query(Message& m, const char* cvar_name, bool l_form) {
    format_message(m, "B%c%s", l_form ? 'B' : 'A', or_empty(cvar_name));
}

void build_bind_listing(Message& m, const char* search) { format_message(m, "BE%s", or_empty(search)); }

void build_cvar_listing(Message& m, const char* search) { format_message(m, "BF%s", or_empty(search)); }

void build_user_cvar_listing(Message& m) { format_message(m, "BG"); }

void build_changed_cvar_listing(Message& m) { format_message(m, "BH"); }

void build_name_request(Message& m) { format_message(m, "BI"); }

void build_challenge(Message& m, uint32_t x, uint32_t y, const char* text, bool alternate) {
    format_message(m, "B%c%lu %lu %s", alternate ? 'O' : 'L', static_cast<unsigned long>(x),
                   static_cast<unsigned long>(y), or_empty(text));
}

void build_file_query(Message& m, const char* file_name) { format_message(m, "BU%s", or_empty(file_name)); }

void build_control(Message& m, const ControlFields& c) {
    // The tag must stay one word and not be empty: the client reads the
    // first character of the body as the tag and splits the rest by blanks.
    format_message(m, "C%s %ld %ld %ld %lu %lu %lu %lu %s", c.tag[0] ? c.tag : "-",
                   static_cast<long>(c.server_version), static_cast<long>(c.client_version),
                   static_cast<long>(c.agent_version), static_cast<unsigned long>(c.keys[0]),
                   static_cast<unsigned long>(c.keys[1]), static_cast<unsigned long>(c.keys[2]),
                   static_cast<unsigned long>(c.keys[3]), c.guid);
}

}  // namespace qvsrv
