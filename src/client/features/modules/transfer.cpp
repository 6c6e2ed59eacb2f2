// features/modules/transfer.cpp -- file transfers from the server side.
#include "features/modules/transfer.h"

#include "base/util/memory.h"

namespace qv {

namespace {
MessageTransfer g_message{};
}

const MessageTransfer& message_transfer() { return g_message; }

bool message_transfer_open() { return g_message.buffer != nullptr; }

void AbandonMessageTransfer() {
    mem_free(g_message.buffer);
    g_message.buffer = nullptr;
    g_message.name[0] = '\0';
}

void transfer_reset() {
    AbandonMessageTransfer();
    g_message = MessageTransfer{};
}

}  // namespace qv
