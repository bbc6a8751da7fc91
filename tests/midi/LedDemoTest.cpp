// The LED demo: glyph columns, and the whole show on two fake controllers.
#include "midi/LedTestSupport.h"
#include "midi/OstinaroDemo.h"

namespace
{
using P = OstinaroProcessor;
using qtest::LedRig;
using qtest::messagesOf;

bool isSysEx (const juce::MidiMessage& m)
{
    return m.isSysEx();
}

// The 8 x 8 picture of an APC MINI (channel 1 notes 0..63, row 0 at the bottom): 0 off, 1 main, 3 accent.
using Grid = std::array<int, 64>;

// The grid that shows text columns f .. f + 7.
Grid textWindow (const std::vector<uint8_t>& main, const std::vector<uint8_t>& accent, int f)
{
    Grid g {};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
        {
            const auto col = (size_t) (f + c);
            if (col >= main.size())
                continue;
            g[(size_t) (8 * r + c)] = ((accent[col] >> r) & 1) ? 3 : ((main[col] >> r) & 1) ? 1 : 0;
        }
    return g;
}
} // namespace

TEST (LedDemoText, ColumnsOfGlyphs)
{
    // The full stop: two pads in the bottom rows, six columns wide (no spacing column after it).
    std::vector<uint8_t> main, accent;
    OstinaroDemo::appendCharColumns ('.', main, accent);
    EXPECT_EQ (main, (std::vector<uint8_t> { 0, 0, 0b11, 0b11, 0, 0 }));
    EXPECT_EQ (accent, std::vector<uint8_t> (6, 0));

    // 'T' in the main colour: its top row across, its stem in the middle column; then one spacing column.
    main.clear();
    accent.clear();
    OstinaroDemo::appendCharColumns ('t', main, accent);
    EXPECT_EQ (main, (std::vector<uint8_t> { 0, 0x40, 0x40, 0x7f, 0x40, 0x40, 0 }));

    // The accent character goes to the accent columns only; an unknown character is blank but as wide.
    main.clear();
    accent.clear();
    OstinaroDemo::appendCharColumns (OstinaroDemo::accentCharacter, main, accent);
    OstinaroDemo::appendCharColumns ('#', main, accent);
    ASSERT_EQ (main.size(), 14u);
    ASSERT_EQ (accent.size(), 14u);
    for (size_t i = 0; i < 14; ++i)
    {
        EXPECT_EQ (main[i], 0) << i;
        EXPECT_EQ (accent[i] != 0, i >= 1 && i <= 5) << i;
    }

    // A one-character text: 8 + 7 + 8 columns; an empty text 16 empty ones.
    OstinaroDemo::buildTextColumns ("I", main, accent);
    EXPECT_EQ (main.size(), 23u);
    OstinaroDemo::buildTextColumns ("", main, accent);
    EXPECT_EQ (main, std::vector<uint8_t> (16, 0));
    EXPECT_EQ (accent, std::vector<uint8_t> (16, 0));
}

TEST (LedDemo, ShowOnBothControllersThenEverythingIsRedrawn)
{
    LedRig rig;
    rig.learnNote (P::Start, 1, 10, LedRig::mk2In);
    rig.learnNote (P::Demo, 1, 11, LedRig::mk2In);
    rig.tick();
    rig.tick();
    const size_t before = rig.sent (LedRig::mk2Out).size();

    rig.p().triggerDemoAnimation();
    int endTick = -1;
    for (int t = 0; t < 300; ++t)
    {
        rig.tick();
        if (endTick < 0 && ! rig.p().isDemoAnimationRunning())
            endTick = t;
    }
    // 128 frames of 70 ms at 30 ticks a second.
    ASSERT_GE (endTick, 265);
    ASSERT_LE (endTick, 271);

    const auto& mk2 = rig.sent (LedRig::mk2Out);
    const auto& mini = rig.sent (LedRig::miniOut);
    ASSERT_EQ (mk2.size(), before + 300);
    const size_t first = before, end = before + (size_t) endTick;

    // The mk2: the SysEx once, then the colour cycle from frame 0.
    const uint8_t sysex[] = { 0xF0, 0x47, 0x7F, 0x4E, 0x60, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0xF7 };
    int sysexCount = 0;
    for (size_t i = first; i < mk2.size(); ++i)
        for (const auto& m : messagesOf (mk2[i]))
            if (isSysEx (m))
            {
                ++sysexCount;
                ASSERT_EQ (m.getRawDataSize(), 12);
                EXPECT_EQ (std::memcmp (m.getRawData(), sysex, sizeof (sysex)), 0);
            }
    EXPECT_EQ (sysexCount, 1);
    const auto frame0 = messagesOf (mk2[first]);
    ASSERT_FALSE (frame0.empty());
    EXPECT_TRUE (isSysEx (frame0.front()));
    qtest::PadPicture pads;
    pads.apply (mk2[first]);
    EXPECT_EQ (pads.at (7, 0), 0);
    EXPECT_EQ (pads.at (7, 7), 7);
    EXPECT_EQ (pads.at (7, 39), 11);
    EXPECT_EQ (pads.at (1, 64), 127);
    EXPECT_EQ (pads.at (1, 111), 127);

    // While the show runs neither meters nor binding LEDs touch the grid; the APC MINI never gets the cycle.
    for (size_t i = first; i < end; ++i)
    {
        for (const auto& m : messagesOf (mk2[i]))
            ASSERT_FALSE (m.isNoteOnOrOff() && m.getChannel() == 1 && m.getNoteNumber() < 64) << m.getDescription();
        for (const auto& m : messagesOf (mini[i]))
            ASSERT_FALSE (m.isSysEx() || m.getChannel() == 7 || (m.isNoteOnOrOff() && m.getNoteNumber() >= 64))
                << m.getDescription();
    }

    // The APC MINI: after every tick its grid shows a window of the text, moving left, that reaches the end.
    std::vector<uint8_t> main, accent;
    OstinaroDemo::buildTextColumns (OstinaroDemo::text, main, accent);
    Grid shown {};
    int lastWindow = -1;
    bool accentSeen = false;
    for (size_t i = first; i < end; ++i)
    {
        for (const auto& m : messagesOf (mini[i]))
            if (m.isNoteOnOrOff() && m.getChannel() == 1 && m.getNoteNumber() < 64)
                shown[(size_t) m.getNoteNumber()] = m.isNoteOn (true) ? m.getVelocity() : 0;
        int window = -1;
        for (int f = juce::jmax (0, lastWindow); f <= (int) main.size() - 8 && window < 0; ++f)
            if (textWindow (main, accent, f) == shown)
                window = f;
        const bool cleared = shown == Grid {};
        ASSERT_TRUE (window >= 0 || cleared) << "tick " << i - first;
        if (window >= 0 && ! cleared)
            lastWindow = window;
        accentSeen = accentSeen || std::find (shown.begin(), shown.end(), 3) != shown.end();
    }
    EXPECT_TRUE (accentSeen);
    EXPECT_GE (lastWindow, (int) main.size() - 16);

    // The end: every pad of the show off, on both controllers (but for the mk2's two bound pads, which the
    // binding LEDs draw again in the same tick).
    for (const auto* log : { &mk2, &mini })
    {
        qtest::PadPicture endPads;
        endPads.apply ((*log)[end]);
        for (int n = 0; n < 40; ++n)
            if (n != 10 && n != 11)
                EXPECT_EQ (endPads.at (7, n), 0) << n;
        for (int n = 0; n < 112; ++n)
            EXPECT_EQ (endPads.at (1, n), 0) << n;
    }

    // Right after the end in the same tick, the beat and bar meters are sent in full again (each pad: the
    // show's off, then the meter's value).
    std::array<int, 64> writes {};
    for (const auto& m : messagesOf (mk2[end]))
        if (m.isNoteOn (true) && m.getChannel() == 1 && m.getNoteNumber() < 64)
            ++writes[(size_t) m.getNoteNumber()];
    for (int note = 24; note < 64; ++note)
        EXPECT_EQ (writes[(size_t) note], 2) << note;

    // Then the binding LEDs come back, the Demo pad lit while the hold counts down.
    qtest::PadPicture after;
    for (size_t i = end; i < mk2.size(); ++i)
        after.apply (mk2[i]);
    EXPECT_EQ (after.at (7, 10), 0);
    EXPECT_EQ (after.at (7, 11), 0);
    int demoLit = 0;
    for (size_t i = end; i < mk2.size(); ++i)
    {
        qtest::PadPicture tickPads;
        tickPads.apply (mk2[i]);
        demoLit += tickPads.at (7, 11) > 0 ? 1 : 0;
    }
    EXPECT_EQ (demoLit, 8);
}

TEST (LedDemo, ASecondTriggerRestartsTheShowAndSendsTheSysExAgain)
{
    LedRig rig;
    rig.tick();
    rig.p().triggerDemoAnimation();
    for (int t = 0; t < 40; ++t)
        rig.tick();
    rig.p().triggerDemoAnimation();
    rig.tick();
    int sysex = 0;
    for (const auto& b : rig.sent (LedRig::mk2Out))
        for (const auto& m : messagesOf (b))
            sysex += m.isSysEx() ? 1 : 0;
    EXPECT_EQ (sysex, 2);
    qtest::PadPicture pads;
    for (const auto& b : rig.sent (LedRig::mk2Out))
        pads.apply (b);
    EXPECT_EQ (pads.at (7, 39), 11);
}

TEST (LedDemo, WaitsForAnOutputToOpen)
{
    LedRig rig (false);
    rig.p().triggerDemoAnimation();
    for (int t = 0; t < 300; ++t)
    {
        rig.tick();
        rig.block();
    }
    EXPECT_TRUE (rig.p().isDemoAnimationRunning());
}
