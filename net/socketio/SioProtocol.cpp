/*
 * Translates between Socket.IO packet text and Packet values, and reads the JSON of the Engine.IO
 * open packet. On the way in, decodePacket peels off the header fields and hands the rest to
 * parseJson, where ValueBuilder assembles the Value; binary data is still a placeholder at that
 * point, and insertAttachments puts the buffers in once the caller has them. On the way out,
 * encodePacket runs writeValue, which swaps binary values for numbered placeholders and collects
 * their buffers in the same order. Functions that can fail return false with a reason in error,
 * and keep no state between calls.
 */
#include "net/socketio/SioProtocol.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <limits>

namespace quillmere::sio::protocol
{
namespace
{
// Builds a Value from SAX events with an explicit stack, so hostile nesting cannot exhaust the thread's stack.
class ValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueBuilder>
{
public:
    explicit ValueBuilder (std::size_t maxDepthIn) : maxDepth (maxDepthIn) {}

    bool Null() { return add (Value()); }
    bool Bool (bool b) { return add (Value (b)); }
    bool Int (int i) { return add (Value (static_cast<int64_t> (i))); }
    bool Uint (unsigned u) { return add (Value (static_cast<int64_t> (u))); }
    bool Int64 (int64_t i) { return add (Value (i)); }
    // RapidJSON calls this for non-negative integers too large for 32 bits: 5000000000 stays an
    // integer, 9223372036854775808 becomes a double.
    bool Uint64 (uint64_t u)
    {
        // Beyond the signed range the integer cannot be kept exactly; it becomes a double.
        if (u > static_cast<uint64_t> (std::numeric_limits<int64_t>::max()))
            return add (Value (static_cast<double> (u)));
        return add (Value (static_cast<int64_t> (u)));
    }
    bool Double (double d) { return add (Value (d)); }
    bool String (const char* s, rapidjson::SizeType len, bool) { return add (Value (std::string (s, len))); }
    bool StartObject() { return open (Value::object()); }
    bool Key (const char* s, rapidjson::SizeType len, bool)
    {
        // The key waits in the frame of its own object until the value is complete. A nested
        // object gets a frame of its own, so its keys cannot overwrite this one.
        stack.back().key.assign (s, len);
        return true;
    }
    bool EndObject (rapidjson::SizeType) { return close(); }
    bool StartArray() { return open (Value::array()); }
    bool EndArray (rapidjson::SizeType) { return close(); }

    // Set when a value completes with no container open, so it is meaningful only after a
    // successful parse.
    Value root;
    // Tells a stop caused by the depth limit from a syntax error, since RapidJSON reports a
    // handler's false just as a terminated parse.
    bool tooDeep = false;

private:
    struct Frame
    {
        Value container;
        std::string key;
    };

    // Puts a finished value where it belongs: into the innermost open container, or into root when
    // none is open.
    bool add (Value v)
    {
        if (stack.empty())
        {
            root = std::move (v);
            return true;
        }
        auto& top = stack.back();
        if (top.container.isArray())
            top.container.push (std::move (v));
        else
            top.container.set (top.key, std::move (v));
        return true;
    }

    // The limit counts open containers, not scalars. With maxDepth 8, eight nested arrays are
    // accepted and the ninth stops the parse.
    bool open (Value container)
    {
        if (stack.size() >= maxDepth)
        {
            tooDeep = true;
            return false;
        }
        stack.push_back ({ std::move (container), {} });
        return true;
    }

    bool close()
    {
        // The container must be moved out before its frame is popped, and popped before add runs,
        // so that it lands in its parent (or root) and not in itself.
        Value done = std::move (stack.back().container);
        stack.pop_back();
        return add (std::move (done));
    }

    std::size_t maxDepth;
    std::vector<Frame> stack;
};

using Writer = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                                 rapidjson::kWriteValidateEncodingFlag>;

// Writes depth first, recursing into arrays and objects. After a false return the writer holds
// unfinished JSON and attachments may already have entries, so both have to be discarded. error
// can still be empty then, when a writer call itself refused.
bool writeValue (Writer& w, const Value& v, std::vector<Buffer>& attachments, std::string& error)
{
    switch (v.kind())
    {
        case Value::Kind::Null: return w.Null();
        case Value::Kind::Boolean: return w.Bool (v.asBool());
        case Value::Kind::Integer: return w.Int64 (v.asInt());
        case Value::Kind::Double:
            // Checked here to give a specific message; JSON has no form for NaN or infinity.
            if (! std::isfinite (v.asDouble()))
            {
                error = "number is not finite";
                return false;
            }
            return w.Double (v.asDouble());
        case Value::Kind::String:
            // The validating flag of Writer is what makes this call fail on malformed UTF-8.
            if (! w.String (v.asString().data(), static_cast<rapidjson::SizeType> (v.asString().size())))
            {
                error = "string is not valid UTF-8";
                return false;
            }
            return true;
        case Value::Kind::Binary:
        {
            auto buffer = v.binaryBuffer();
            // A binary value without a buffer is sent as an empty attachment, so the list never
            // holds a null from here.
            if (buffer == nullptr)
                buffer = std::make_shared<const Value::Bytes>();
            w.StartObject();
            w.Key ("_placeholder");
            w.Bool (true);
            w.Key ("num");
            // The size is read before the push, so num is the index the buffer is about to get: 0
            // for the first, 1 for the second.
            w.Uint64 (attachments.size());
            attachments.push_back (std::move (buffer));
            return w.EndObject();
        }
        case Value::Kind::Array:
            w.StartArray();
            for (const auto& item : v.items())
                if (! writeValue (w, item, attachments, error))
                    return false;
            return w.EndArray();
        case Value::Kind::Object:
            w.StartObject();
            for (std::size_t i = 0; i < v.keys().size(); ++i)
            {
                const auto& key = v.keys()[i];
                if (! w.Key (key.data(), static_cast<rapidjson::SizeType> (key.size())))
                {
                    error = "key is not valid UTF-8";
                    return false;
                }
                if (! writeValue (w, v.items()[i], attachments, error))
                    return false;
            }
            return w.EndObject();
    }
    return false;
}

bool isDigit (char c) { return c >= '0' && c <= '9'; }

// Walks the tree and replaces placeholder objects whole. With two buffers, num 0 and 1 are valid
// and 2 fails. Several placeholders may name the same buffer, and a buffer that none names is not
// reported. A failure leaves earlier replacements in place.
bool replacePlaceholders (Value& v, const std::vector<Buffer>& buffers, std::string& error)
{
    if (v.isObject())
    {
        const auto* flag = v.find ("_placeholder");
        if (flag != nullptr && flag->isBool() && flag->asBool())
        {
            const auto* num = v.find ("num");
            if (num == nullptr || ! num->isInt() || num->asInt() < 0
                || static_cast<uint64_t> (num->asInt()) >= buffers.size())
            {
                error = "attachment placeholder names no attachment";
                return false;
            }
            // This assignment discards the object that flag and num were found in, so neither
            // pointer may be used after it.
            v = Value::binary (buffers[static_cast<std::size_t> (num->asInt())]);
            return true;
        }
    }
    if (v.isArray() || v.isObject())
        for (auto& child : v.items())
            if (! replacePlaceholders (child, buffers, error))
                return false;
    return true;
}
} // namespace

// "" becomes "/", "chat" becomes "/chat", and "/chat" is returned unchanged.
std::string normaliseNamespace (const std::string& nsp)
{
    if (nsp.empty())
        return "/";
    if (nsp.front() != '/')
        return "/" + nsp;
    return nsp;
}

// out is written only on success. Besides syntax errors, malformed UTF-8 and anything but
// whitespace after the first value fail the parse.
bool parseJson (const char* text, std::size_t length, Value& out, std::string& error, std::size_t maxDepth)
{
    if (text == nullptr || length == 0)
    {
        error = "empty JSON";
        return false;
    }
    rapidjson::MemoryStream stream (text, length);
    rapidjson::Reader reader;
    ValueBuilder builder (maxDepth);
    const auto result = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag
                                     | rapidjson::kParseFullPrecisionFlag> (stream, builder);
    if (result.IsError())
    {
        error = builder.tooDeep ? std::string ("JSON nested too deeply")
                                : std::string ("bad JSON: ") + rapidjson::GetParseError_En (result.Code()) + " at "
                                      + std::to_string (result.Offset());
        return false;
    }
    out = std::move (builder.root);
    return true;
}

// Reads the fields in wire order: type digit, attachment count with '-', namespace up to ',', ack
// id, JSON. For example 51-/chat,12["pic",{"_placeholder":true,"num":0}] gives type 5, one
// attachment, namespace /chat, ack id 12 and the array as data. After a failure out may be partly
// filled.
bool decodePacket (const std::string& text, Packet& out, std::string& error, const Limits& limits)
{
    out = Packet();
    if (text.empty() || text[0] < '0' || text[0] > '6')
    {
        error = "unknown packet type";
        return false;
    }
    out.type = static_cast<PacketType> (text[0] - '0');
    std::size_t pos = 1;

    if (out.type == PacketType::BinaryEvent || out.type == PacketType::BinaryAck)
    {
        uint64_t count = 0;
        const std::size_t start = pos;
        while (pos < text.size() && isDigit (text[pos]))
        {
            // Eighteen digits at most: 999999999999999999 fits in 64 bits, so the multiplication
            // below cannot overflow.
            if (pos - start >= 18)
            {
                error = "attachment count too long";
                return false;
            }
            count = count * 10 + static_cast<uint64_t> (text[pos] - '0');
            ++pos;
        }
        if (pos == start || pos >= text.size() || text[pos] != '-')
        {
            error = "binary packet without attachment count";
            return false;
        }
        ++pos;
        if (count > limits.maxAttachments)
        {
            error = "too many attachments (" + std::to_string (count) + ")";
            return false;
        }
        // This is just the announced number; the placeholders remain in data until
        // insertAttachments is called.
        out.attachments = count;
    }

    if (pos < text.size() && text[pos] == '/')
    {
        // Without a comma the rest of the text is the namespace and the packet has no ack id or
        // data, as in "0/chat".
        const auto comma = text.find (',', pos);
        if (comma == std::string::npos)
        {
            out.nsp = text.substr (pos);
            pos = text.size();
        }
        else
        {
            out.nsp = text.substr (pos, comma - pos);
            pos = comma + 1;
        }
    }

    // Digits at this position are taken as the ack id, so a payload cannot begin with a bare
    // number: 213["x"] is type 2 with id 13.
    if (pos < text.size() && isDigit (text[pos]))
    {
        int64_t id = 0;
        const std::size_t start = pos;
        while (pos < text.size() && isDigit (text[pos]))
        {
            if (pos - start >= 18)
            {
                error = "ack id too long";
                return false;
            }
            id = id * 10 + (text[pos] - '0');
            ++pos;
        }
        out.ackId = id;
    }

    if (pos < text.size())
    {
        if (! parseJson (text.data() + pos, text.size() - pos, out.data, error, limits.maxDepth))
            return false;
        out.hasData = true;
    }

    // Events need an array whose first item is the name, and acks need an id and an array. Other
    // types pass with whatever data they carry, so callers must check hasData and the kind
    // themselves.
    switch (out.type)
    {
        case PacketType::Event:
        case PacketType::BinaryEvent:
            if (! out.hasData || ! out.data.isArray() || out.data.size() == 0 || ! out.data.at (0).isString())
            {
                error = "event without a name";
                return false;
            }
            break;
        case PacketType::Ack:
        case PacketType::BinaryAck:
            if (out.ackId < 0 || ! out.hasData || ! out.data.isArray())
            {
                error = "malformed ack";
                return false;
            }
            break;
        default: break;
    }
    return true;
}

// Meant for the data of a decoded binary packet, with buffers in the order their num values count
// them. On false, data may be partly replaced.
bool insertAttachments (Value& data, const std::vector<Buffer>& buffers, std::string& error)
{
    return replacePlaceholders (data, buffers, error);
}

// A null data means no payload and a negative ackId means no id. Callers pass Event or Ack even
// with binary data, as the binary type is chosen here: Event on "/chat" with "pic" and one buffer
// becomes 51-/chat,["pic",{"_placeholder":true,"num":0}].
bool encodePacket (PacketType type, const std::string& nsp, const Value* data, int64_t ackId, std::string& text,
                   std::vector<Buffer>& attachments, std::string& error)
{
    attachments.clear();
    std::string json;
    if (data != nullptr)
    {
        // The JSON comes first because the type digit and the count ahead of it depend on how many
        // attachments writeValue finds.
        rapidjson::StringBuffer sb;
        Writer w (sb);
        if (! writeValue (w, *data, attachments, error))
        {
            if (error.empty())
                error = "value cannot be written as JSON";
            return false;
        }
        json.assign (sb.GetString(), sb.GetSize());
    }

    if (! attachments.empty())
    {
        if (type == PacketType::Event)
            type = PacketType::BinaryEvent;
        else if (type == PacketType::Ack)
            type = PacketType::BinaryAck;
        else
        {
            error = "binary data in a packet that cannot carry it";
            return false;
        }
    }

    text.clear();
    text += static_cast<char> ('0' + static_cast<int> (type));
    if (type == PacketType::BinaryEvent || type == PacketType::BinaryAck)
        text += std::to_string (attachments.size()) + "-";
    // The default namespace is left out of the text; others need the trailing comma that
    // decodePacket looks for.
    const auto n = normaliseNamespace (nsp);
    if (n != "/")
        text += n + ",";
    if (ackId >= 0)
        text += std::to_string (ackId);
    text += json;
    return true;
}

// Fails only when the JSON is bad, nested deeper than 8, or not an object. A missing sid is
// accepted and leaves the default, so the caller has to check it if it matters.
bool parseEngineOpen (const std::string& json, EngineOpen& out, std::string& error)
{
    out = EngineOpen();
    Value v;
    if (! parseJson (json.data(), json.size(), v, error, 8))
        return false;
    if (! v.isObject())
    {
        error = "open packet is not an object";
        return false;
    }
    if (const auto* sid = v.find ("sid"); sid != nullptr && sid->isString())
        out.sid = sid->asString();

    // Unusable values keep the defaults; absurdly large ones are capped so timer arithmetic stays sane.
    const auto readMs = [&v] (const char* key, uint64_t fallback, uint64_t cap) -> uint64_t
    {
        const auto* m = v.find (key);
        if (m == nullptr || ! m->isNumber() || ! (m->asDouble() > 0.0))
            return fallback;
        const double d = m->asDouble();
        // Compared before the cast, because converting a double beyond the range of uint64_t is
        // undefined. Smaller values lose their fraction: 1500.9 gives 1500.
        if (d >= static_cast<double> (cap))
            return cap;
        return static_cast<uint64_t> (d);
    };
    out.pingIntervalMs = readMs ("pingInterval", 25000, 3600000);
    out.pingTimeoutMs = readMs ("pingTimeout", 20000, 3600000);
    // The same helper reads a byte count here; 0 stands for no usable announced limit, and the cap
    // is 2^40 bytes.
    out.maxPayload = readMs ("maxPayload", 0, uint64_t (1) << 40);
    return true;
}

} // namespace quillmere::sio::protocol
