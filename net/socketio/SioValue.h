#pragma once

// A small JSON value with binary buffers: the arguments of socket.io events.
// Standard library only, so it compiles both in the C++17 client library and in the C++20 product.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmere::sio
{
class Value
{
public:
    // The numbers are those the transport logs as a message's kind.
    enum class Kind : int
    {
        Integer = 0,
        Double = 1,
        String = 2,
        Binary = 3,
        Array = 4,
        Object = 5,
        Boolean = 6,
        Null = 7
    };

    using Bytes = std::vector<uint8_t>;

    Value() = default; // null
    Value (std::nullptr_t) {}
    Value (bool b) : kind_ (Kind::Boolean), bool_ (b) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && ! std::is_same_v<T, bool>, int> = 0>
    Value (T v) : kind_ (Kind::Integer), int_ (static_cast<int64_t> (v))
    {
    }
    Value (double d) : kind_ (Kind::Double), double_ (d) {}
    Value (float f) : kind_ (Kind::Double), double_ (f) {}
    Value (const char* s) : kind_ (Kind::String), string_ (s != nullptr ? s : "") {}
    Value (std::string s) : kind_ (Kind::String), string_ (std::move (s)) {}

    static Value null() { return {}; }
    static Value boolean (bool b) { return Value (b); }
    static Value integer (int64_t v) { return Value (v); }
    static Value number (double d) { return Value (d); }
    static Value string (std::string s) { return Value (std::move (s)); }
    static Value binary (Bytes bytes);
    static Value binary (std::shared_ptr<const Bytes> bytes);
    static Value binary (const void* data, std::size_t size);
    static Value array (std::vector<Value> items = {});
    static Value object();

    Kind kind() const noexcept { return kind_; }
    int kindNumber() const noexcept { return static_cast<int> (kind_); }
    bool isNull() const noexcept { return kind_ == Kind::Null; }
    bool isBool() const noexcept { return kind_ == Kind::Boolean; }
    bool isInt() const noexcept { return kind_ == Kind::Integer; }
    bool isDouble() const noexcept { return kind_ == Kind::Double; }
    bool isNumber() const noexcept { return kind_ == Kind::Integer || kind_ == Kind::Double; }
    bool isString() const noexcept { return kind_ == Kind::String; }
    bool isBinary() const noexcept { return kind_ == Kind::Binary; }
    bool isArray() const noexcept { return kind_ == Kind::Array; }
    bool isObject() const noexcept { return kind_ == Kind::Object; }

    // Readers never throw: a value of another kind reads as 0, false or empty.
    bool asBool() const noexcept { return kind_ == Kind::Boolean && bool_; }
    int64_t asInt() const noexcept; // doubles truncate toward zero (saturating)
    double asDouble() const noexcept;
    const std::string& asString() const noexcept;
    // The bytes of a binary value (an empty buffer for any other kind).
    const Bytes& asBinary() const noexcept;
    std::shared_ptr<const Bytes> binaryBuffer() const noexcept { return binary_; }

    // Arrays and objects.
    std::size_t size() const noexcept;
    const Value& at (std::size_t index) const noexcept; // null when out of range or not an array
    const Value& operator[] (std::size_t index) const noexcept { return at (index); }
    Value& push (Value v); // turns a null into an array first; no-op on other kinds
    const std::vector<Value>& items() const noexcept { return items_; }
    std::vector<Value>& items() noexcept { return items_; } // elements or member values, in place

    // Object members keep their insertion order; a repeated key replaces the earlier value.
    const Value* find (const std::string& key) const noexcept;
    bool has (const std::string& key) const noexcept { return find (key) != nullptr; }
    const Value& get (const std::string& key) const noexcept; // null when missing
    Value& set (const std::string& key, Value v);            // turns a null into an object first
    const std::vector<std::string>& keys() const noexcept { return keys_; }

    // Compact JSON text; binary buffers are written as {"_binary":<size>} (for logs and tests only).
    std::string toDebugJson() const;

    bool operator== (const Value& other) const;
    bool operator!= (const Value& other) const { return ! (*this == other); }

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    int64_t int_ = 0;
    double double_ = 0.0;
    std::string string_;
    std::shared_ptr<const Bytes> binary_;
    std::vector<Value> items_;       // array elements, or object values
    std::vector<std::string> keys_;  // object keys, parallel to items_
};

} // namespace quillmere::sio
