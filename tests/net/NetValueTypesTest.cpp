/*
 * Checks the value types that carry loop audio, controls and peer identities, plus the bounded
 * text log. The chunk tests build objects directly, with no engine or thread, and look at their
 * defaults, at what copying and moving leave behind, and at how the codec field is read. The log
 * test works on state shared through static calls, so it has to clear the log before it counts
 * lines.
 */
#include "net/NetChunks.h"
#include "net/NetEngine.h"
#include "net/NetLog.h"

#include <gtest/gtest.h>

TEST (NetValueTypes, DefaultsOfLoopChunkAndControlChunk)
{
    const LoopChunk c;
    EXPECT_EQ (c.partCount, 2u);
    EXPECT_EQ (c.channels, 2u);
    // The OR of the seven fields is zero only if each of them is zero; a failure does not tell
    // which one was set.
    EXPECT_EQ (c.senderId | c.loopId | c.part | c.slot | c.sampleRate | c.numFrames | c.opusFrameMs, 0u);
    EXPECT_EQ (c.startSample, 0u);
    EXPECT_EQ (c.codec, (uint32_t) LoopChunkCodec::Pcm);
    EXPECT_TRUE (c.room.empty() && c.samples.empty() && c.opusPacketSizes.empty() && c.opusBytes.empty());

    const ControlChunk k;
    EXPECT_EQ (k.type, (uint8_t) ControlChunkType::Start);
    EXPECT_EQ (k.bpm, 120.0);
    EXPECT_EQ (k.beatsPerBar, 4);
    EXPECT_EQ (k.recordBars, 1);
    EXPECT_EQ (k.playLoops, 0);
    EXPECT_EQ (k.countInBeats, 0);
    EXPECT_TRUE (k.remoteDuringRecord);
    EXPECT_EQ (k.cyclicChunkBars, 1);
    EXPECT_FALSE (k.cyclicEnabled);
    EXPECT_FALSE (k.hasCyclicEnabled);
    EXPECT_TRUE (k.cyclicOrder.empty() && k.cyclicOffsets.empty() && k.cyclicColourIds.empty()
                 && k.cyclicColourValues.empty() && k.cyclicPresetId.empty());
}

TEST (NetValueTypes, MoveEmptiesOwnedDataAndKeepsScalarsCopyIsIndependent)
{
    LoopChunk a;
    // A string this long normally lives on the heap, so the move hands over its buffer instead of
    // copying characters.
    a.room = "a room name longer than the small string buffer";
    a.senderId = 7;
    a.numFrames = 3;
    a.samples = { 1.0f, 2.0f, 3.0f };
    a.opusPacketSizes = { 1 };
    a.opusBytes = { 9 };

    LoopChunk copy = a;
    copy.samples[0] = 5.0f;
    EXPECT_EQ (a.samples[0], 1.0f);

    LoopChunk moved = std::move (a);
    EXPECT_EQ (moved.samples.size(), 3u);
    // Reads the moved-from object on purpose: the containers must be empty, while a move merely
    // copies plain numbers, so 7 and 3 stay.
    EXPECT_TRUE (a.samples.empty() && a.opusPacketSizes.empty() && a.opusBytes.empty() && a.room.empty());
    EXPECT_EQ (a.senderId, 7u);
    EXPECT_EQ (a.numFrames, 3u);

    LoopChunk other;
    other = std::move (moved);
    EXPECT_EQ (other.samples.size(), 3u);
    EXPECT_TRUE (moved.samples.empty());

    NetEngine::PeerIdentity p { 3, "nick", "client" };
    NetEngine::PeerIdentity q = std::move (p);
    EXPECT_EQ (q.nickname, "nick");
    EXPECT_EQ (p.senderId, 3u);
}

TEST (NetValueTypes, UnknownCodecCountsAsPcm)
{
    LoopChunk c;
    // Only the exact value 1 selects Opus; a test for "not zero" would wrongly accept 2, 7 and the
    // largest value.
    for (uint32_t codec : { 0u, 2u, 7u, 0xFFFFFFFFu })
    {
        c.codec = codec;
        EXPECT_FALSE (c.isOpus()) << codec;
    }
    c.codec = 1;
    EXPECT_TRUE (c.isOpus());
}

TEST (NetLogTest, KeepsTheNewest200LinesAndJoinsWithLineFeeds)
{
    NetLog::clear();
    EXPECT_EQ (NetLog::getText(), "");
    // One line more than the log holds: "1" falls out, leaving "2" at index 0 and "201" at index
    // 199, and the later write of "202" pushes out "2".
    for (int i = 1; i <= 201; ++i)
        NetLog::write (juce::String (i));
    auto lines = juce::StringArray::fromLines (NetLog::getText());
    ASSERT_EQ (lines.size(), 200);
    EXPECT_EQ (lines[0], "2");
    EXPECT_EQ (lines[199], "201");
    NetLog::write ("202");
    lines = juce::StringArray::fromLines (NetLog::getText());
    EXPECT_EQ (lines[0], "3");

    struct Case { std::vector<juce::String> writes; juce::String text; };
    // Empty lines before the first text vanish, an empty line between two texts stays, and a line
    // feed inside one write is kept as it is.
    const Case cases[] = {
        { { "", "", "x" }, "x" },
        { { "x", "", "y" }, "x\n\ny" },
        { { "a\nb" }, "a\nb" },
    };
    for (const auto& c : cases)
    {
        // Lines from the previous case would otherwise still be in the shared log and appear in
        // this text.
        NetLog::clear();
        for (const auto& w : c.writes)
            NetLog::write (w);
        EXPECT_EQ (NetLog::getText(), c.text);
    }
}
