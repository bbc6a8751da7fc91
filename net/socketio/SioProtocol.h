#pragma once

// Engine.IO v4 / Socket.IO v5 packet coding, free of any network code so it can be tested on its own.
// Everything here treats its input as hostile: sizes, counts and nesting are bounded.

#include "net/socketio/SioValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::sio::protocol
{
enum class PacketType : int
{
    Connect = 0,
    Disconnect = 1,
    Event = 2,
    Ack = 3,
    ConnectError = 4,
    BinaryEvent = 5,
    BinaryAck = 6
};

struct Limits
{
    std::size_t maxDepth = 64;        // nesting of arrays and objects in one packet
    uint64_t maxAttachments = 256;    // binary attachments announced by one packet
};

struct Packet
{
    PacketType type = PacketType::Event;
    std::string nsp = "/";
    int64_t ackId = -1;        // -1: none
    uint64_t attachments = 0;  // binary packets only
    bool hasData = false;
    Value data;
};

using Buffer = std::shared_ptr<const Value::Bytes>;

// "" and names without a leading slash name the same namespaces as their slashed forms.
std::string normaliseNamespace (const std::string& nsp);

// JSON text to a value; iterative, depth-limited, UTF-8 checked; the whole text must be one value.
bool parseJson (const char* text, std::size_t length, Value& out, std::string& error, std::size_t maxDepth);

// A Socket.IO packet as carried in an Engine.IO message (the text after the leading '4').
bool decodePacket (const std::string& text, Packet& out, std::string& error, const Limits& limits = {});

// Replaces each {"_placeholder":true,"num":n} by attachment n; false for a placeholder that names no attachment.
bool insertAttachments (Value& data, const std::vector<Buffer>& buffers, std::string& error);

// Encodes a packet (without the Engine.IO '4'); binary values become placeholders plus attachments, and an
// event or ack with attachments becomes its binary form. False for strings that are not valid UTF-8 and for
// numbers that are not finite.
bool encodePacket (PacketType type, const std::string& nsp, const Value* data, int64_t ackId, std::string& text,
                   std::vector<Buffer>& attachments, std::string& error);

struct EngineOpen
{
    std::string sid;
    uint64_t pingIntervalMs = 25000;
    uint64_t pingTimeoutMs = 20000;
    uint64_t maxPayload = 0; // 0: not announced
};

// The JSON of an Engine.IO open packet. Missing or unusable members keep their defaults; only text that is not
// a JSON object fails.
bool parseEngineOpen (const std::string& json, EngineOpen& out, std::string& error);

} // namespace quillmere::sio::protocol
