#pragma once

#include "net/NetChunks.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The byte packet that carries one LoopChunk across the network: a little-endian header followed by
// either Opus packets or raw float samples. Version 5 is written; versions 2 to 5 are read so that
// players of earlier builds can still be heard.
//
// Everything handed to unpack comes from some peer: it checks every length and count before reading
// and refuses anything that does not fit. It logs nothing; the receiving transport logs
// unpackFailedText() for a refused packet.
namespace ChunkPacket
{
constexpr uint32_t magic = 0x4C4F4F50; // bytes 50 4F 4F 4C: "POOL" read little-endian
constexpr uint32_t writtenVersion = 5;
constexpr uint32_t oldestReadVersion = 2;
constexpr size_t headerSize = 64;
constexpr size_t legacyHeaderSize = 40; // version 2

std::vector<uint8_t> pack (const LoopChunk& chunk);

// The 64-byte header of a packet of chunk's fields with the given Opus packet and byte counts.
void writeHeader (const LoopChunk& chunk, uint32_t packetCount, uint32_t byteCount, uint8_t* out) noexcept;

// True when the packet was accepted and every field of out but room was written. On false, out may be
// partly written and must be discarded.
bool unpack (const std::vector<uint8_t>& packet, LoopChunk& out);
bool unpack (const uint8_t* data, size_t size, LoopChunk& out);

// The line the receiving side logs when unpack refuses a packet.
const char* unpackFailedText (bool live) noexcept;
} // namespace ChunkPacket
