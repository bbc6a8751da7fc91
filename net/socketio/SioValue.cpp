/*
 * Builds, reads, changes, compares and prints a tagged value, where the kind decides which stored
 * field counts. Readers check the kind first and answer a mismatch with a neutral result instead
 * of failing. Object members live in two parallel vectors, names and values, searched from the
 * front, so the name and value at one index must stay together. Printing and comparing descend
 * through nested values by recursion.
 */
#include "net/socketio/SioValue.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace quillmere::sio
{
namespace
{
// Readers that return references hand these out on a mismatch or a miss, so the caller never holds
// a reference to a temporary.
const std::string emptyString;
const Value::Bytes emptyBytes;
const Value nullValue;

void appendJsonString (std::string& out, const std::string& s)
{
    out += '"';
    // Read as unsigned, bytes of 0x80 and above stay above the control range and UTF-8 text passes
    // through unchanged. As signed chars they would be negative and be escaped as controls.
    for (const unsigned char c : s)
    {
        switch (c)
        {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20)
                {
                    char buf[8];
                    std::snprintf (buf, sizeof (buf), "\\u%04x", c);
                    out += buf;
                }
                else
                {
                    out += static_cast<char> (c);
                }
        }
    }
    out += '"';
}

void appendDebugJson (std::string& out, const Value& v)
{
    switch (v.kind())
    {
        case Value::Kind::Null: out += "null"; break;
        case Value::Kind::Boolean: out += v.asBool() ? "true" : "false"; break;
        case Value::Kind::Integer: out += std::to_string (v.asInt()); break;
        case Value::Kind::Double:
        {
            char buf[40];
            // Seventeen significant digits are enough to read the same double back: 0.1 prints as
            // 0.10000000000000001, while 1.0 prints as 1, like an integer.
            std::snprintf (buf, sizeof (buf), "%.17g", v.asDouble());
            out += buf;
            break;
        }
        case Value::Kind::String: appendJsonString (out, v.asString()); break;
        case Value::Kind::Binary: out += "{\"_binary\":" + std::to_string (v.asBinary().size()) + "}"; break;
        case Value::Kind::Array:
        {
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i)
            {
                if (i > 0)
                    out += ',';
                appendDebugJson (out, v.at (i));
            }
            out += ']';
            break;
        }
        case Value::Kind::Object:
        {
            out += '{';
            for (std::size_t i = 0; i < v.keys().size(); ++i)
            {
                if (i > 0)
                    out += ',';
                appendJsonString (out, v.keys()[i]);
                out += ':';
                // Goes through items() because at() answers null for anything but an array.
                appendDebugJson (out, v.items()[i]);
            }
            out += '}';
            break;
        }
    }
}
} // namespace

Value Value::binary (Bytes bytes)
{
    return binary (std::make_shared<const Bytes> (std::move (bytes)));
}

Value Value::binary (std::shared_ptr<const Bytes> bytes)
{
    Value v;
    v.kind_ = Kind::Binary;
    // A null pointer becomes an empty buffer, so a value built here holds a buffer from the start.
    // Copies of the value share it.
    v.binary_ = bytes != nullptr ? std::move (bytes) : std::make_shared<const Bytes>();
    return v;
}

Value Value::binary (const void* data, std::size_t size)
{
    const auto* p = static_cast<const uint8_t*> (data);
    // A null pointer gives an empty range whatever the size says.
    return binary (Bytes (p, p + (p != nullptr ? size : 0)));
}

Value Value::array (std::vector<Value> items)
{
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move (items);
    return v;
}

Value Value::object()
{
    Value v;
    v.kind_ = Kind::Object;
    return v;
}

int64_t Value::asInt() const noexcept
{
    if (kind_ == Kind::Integer)
        return int_;
    if (kind_ == Kind::Double)
    {
        // NaN fails both range comparisons below and would reach the cast, which is undefined for
        // it.
        if (std::isnan (double_))
            return 0;
        // 2^63 is exact as a double; anything at or beyond it saturates.
        if (double_ >= 9223372036854775808.0)
            return std::numeric_limits<int64_t>::max();
        if (double_ <= -9223372036854775808.0)
            return std::numeric_limits<int64_t>::min();
        // Only values inside the int64_t range get here: -2.7 gives -2, while 1e19 has already
        // returned the maximum.
        return static_cast<int64_t> (double_);
    }
    return 0;
}

double Value::asDouble() const noexcept
{
    if (kind_ == Kind::Double)
        return double_;
    if (kind_ == Kind::Integer)
        return static_cast<double> (int_);
    return 0.0;
}

const std::string& Value::asString() const noexcept
{
    return kind_ == Kind::String ? string_ : emptyString;
}

const Value::Bytes& Value::asBinary() const noexcept
{
    return (kind_ == Kind::Binary && binary_ != nullptr) ? *binary_ : emptyBytes;
}

std::size_t Value::size() const noexcept
{
    return (kind_ == Kind::Array || kind_ == Kind::Object) ? items_.size() : 0;
}

const Value& Value::at (std::size_t index) const noexcept
{
    if (kind_ != Kind::Array || index >= items_.size())
        return nullValue;
    return items_[index];
}

Value& Value::push (Value v)
{
    if (kind_ == Kind::Null)
        kind_ = Kind::Array;
    if (kind_ == Kind::Array)
        items_.push_back (std::move (v));
    // Returns the container, not the new element, so calls can be chained.
    return *this;
}

const Value* Value::find (const std::string& key) const noexcept
{
    if (kind_ != Kind::Object)
        return nullptr;
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key)
            return &items_[i];
    return nullptr;
}

const Value& Value::get (const std::string& key) const noexcept
{
    const auto* v = find (key);
    return v != nullptr ? *v : nullValue;
}

Value& Value::set (const std::string& key, Value v)
{
    if (kind_ == Kind::Null)
        kind_ = Kind::Object;
    if (kind_ != Kind::Object)
        return *this;
    for (std::size_t i = 0; i < keys_.size(); ++i)
    {
        if (keys_[i] == key)
        {
            // Replacing keeps the member's place: setting a=1, b=2, then a=3 leaves the order a, b
            // with values 3, 2.
            items_[i] = std::move (v);
            return *this;
        }
    }
    keys_.push_back (key);
    items_.push_back (std::move (v));
    return *this;
}

std::string Value::toDebugJson() const
{
    std::string out;
    appendDebugJson (out, *this);
    return out;
}

bool Value::operator== (const Value& other) const
{
    // Kinds are compared before contents, so integer 1 and double 1.0 differ.
    if (kind_ != other.kind_)
        return false;
    switch (kind_)
    {
        case Kind::Null: return true;
        case Kind::Boolean: return bool_ == other.bool_;
        case Kind::Integer: return int_ == other.int_;
        case Kind::Double: return double_ == other.double_;
        case Kind::String: return string_ == other.string_;
        // Compares the bytes, so two separate buffers with equal contents match.
        case Kind::Binary: return asBinary() == other.asBinary();
        case Kind::Array: return items_ == other.items_;
        case Kind::Object:
        {
            // Member order carries no meaning.
            if (keys_.size() != other.keys_.size())
                return false;
            // With equal counts and no repeated key, which set() ensures, looking up one side's
            // keys in the other is enough: {a:1,b:2} equals {b:2,a:1}.
            for (std::size_t i = 0; i < keys_.size(); ++i)
            {
                const auto* o = other.find (keys_[i]);
                if (o == nullptr || ! (*o == items_[i]))
                    return false;
            }
            return true;
        }
    }
    return false;
}

} // namespace quillmere::sio
