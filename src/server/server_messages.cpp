// server/server_messages.cpp -- builders of the server-to-client inner
// messages.
#include "server/server_messages.h"

#include <cstring>

#include "protocol/messages.h"

namespace qvsrv {

namespace {

const char* or_empty(const char* text) { return text ? text : ""; }

}  // namespace

void build_text(Message& m, const char* text) { format_message(m, "%c%s", qv::proto::kMsgText, or_empty(text)); }

void build_value_query(Message& m, const char* cvar_name, bool l_form) {
    format_message(m, "%c%c%s", qv::proto::kMsgQuery, l_form ? qv::proto::kQueryValueL : qv::proto::kQueryValueM, or_empty(cvar_name));
}

void build_bind_listing(Message& m, const char* search) { format_message(m, "%c%c%s", qv::proto::kMsgQuery, qv::proto::kQueryBindings, or_empty(search)); }

void build_cvar_listing(Message& m, const char* search) { format_message(m, "%c%c%s", qv::proto::kMsgQuery, qv::proto::kQueryCvarNames, or_empty(search)); }

void build_user_cvar_listing(Message& m) { format_message(m, "%c%c", qv::proto::kMsgQuery, qv::proto::kQueryUserCvars); }

void build_changed_cvar_listing(Message& m) { format_message(m, "%c%c", qv::proto::kMsgQuery, qv::proto::kQueryChangedCvars); }

void build_name_request(Message& m) { format_message(m, "%c%c", qv::proto::kMsgQuery, qv::proto::kQueryNames); }

void build_challenge(Message& m, uint32_t x, uint32_t y, const char* text, bool alternate) {
    format_message(m, "%c%c%lu %lu %s", qv::proto::kMsgQuery, alternate ? qv::proto::kQueryChallengeAlternate : qv::proto::kQueryChallenge,
                   static_cast<unsigned long>(x),
                   static_cast<unsigned long>(y), or_empty(text));
}

void build_file_query(Message& m, const char* file_name) { format_message(m, "%c%c%s", qv::proto::kMsgQuery, qv::proto::kQueryFile, or_empty(file_name)); }

void build_agent_command(Message& m, int32_t code, const char* text) {
    const char* t = or_empty(text);
    const bool quoted = std::strpbrk(t, " \t\r\n") != nullptr || t[0] == '\0';
    format_message(m, quoted ? "%c%ld \"%s\"" : "%c%ld %s", qv::proto::kMsgAgentCommand, static_cast<long>(code), t);
}

void build_control(Message& m, const ControlFields& c) {
    // The tag must stay one word and not be empty: the client reads the
    // first character of the body as the tag and splits the rest by blanks.
    format_message(m, "%c%s %ld %ld %ld %lu %lu %lu %lu %s", qv::proto::kMsgControl, c.tag[0] ? c.tag : "-",
                   static_cast<long>(c.server_version), static_cast<long>(c.client_version),
                   static_cast<long>(c.agent_version), static_cast<unsigned long>(c.keys[0]),
                   static_cast<unsigned long>(c.keys[1]), static_cast<unsigned long>(c.keys[2]),
                   static_cast<unsigned long>(c.keys[3]), c.guid);
}

}  // namespace qvsrv
