#pragma once

#include "editor/OstinaroEditor.h"
#include "engine/OstinaroProcessor.h"
#include "midi/MidiControlState.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace qtest
{
// The processor with the state the window displays within reach of the tests.
struct ExposedProcessor : public OstinaroProcessor
{
    using OstinaroProcessor::displayActive;
    using OstinaroProcessor::displayBar;
    using OstinaroProcessor::takeRequested;
    using OstinaroProcessor::displayBeat;
    using OstinaroProcessor::displayMode;
    using OstinaroProcessor::liveMonitorChunkMs;
    using OstinaroProcessor::loopIdDisplay;
    using OstinaroProcessor::peerNames;
    using OstinaroProcessor::peerNamesMutex;
    using OstinaroProcessor::remoteWaveform;
    using OstinaroProcessor::remoteWaveformMutex;

    void setRemoteWaveform (std::vector<float> peaks)
    {
        const std::lock_guard<std::mutex> lock (remoteWaveformMutex);
        remoteWaveform = std::move (peaks);
    }

    void addPeer (uint32_t id, const juce::String& name)
    {
        const std::lock_guard<std::mutex> lock (peerNamesMutex);
        peerNames[id] = name;
    }

    void clearPeers()
    {
        const std::lock_guard<std::mutex> lock (peerNamesMutex);
        peerNames.clear();
    }
};

// Points the editor's endpoints (read when an editor is made) at the given URLs; no server override.
void setLoopbackEndpoints (const std::string& remote, const std::string& home);

// A private environment, a processor and its editor.
class EditorFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        env = std::make_unique<ScopedTempEnvironment>();
        // Both endpoints on closed loopback ports unless a test starts a server: nothing leaves this machine.
        setLoopbackEndpoints ("wss://127.0.0.2:9", "wss://127.0.0.1:9");
        processor = std::make_unique<ExposedProcessor>();
    }

    void TearDown() override
    {
        editor.reset();
        processor.reset();
        env.reset();
        OstinaroEditor::setTransportImageDataForTesting ({});
    }

    OstinaroEditor& openEditor()
    {
        editor = std::make_unique<OstinaroEditor> (*processor);
        return *editor;
    }

    // Maps a note or controller to a target, as a learn would.
    void addBinding (OstinaroProcessor::MidiLearnTarget target, OstinaroProcessor::MidiBindingType type, int number, int channel = 1)
    {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        OstinaroProcessor::MidiBinding b;
        b.type = type;
        b.channel = channel;
        b.number = number;
        processor->getBindingListLocked (target)->push_back (b);
        processor->midiControl->publishLocked();
    }

    template <typename T>
    T& control (const char* name)
    {
        auto* c = editor->findControl (name);
        EXPECT_NE (c, nullptr) << name;
        auto* typed = dynamic_cast<T*> (c);
        EXPECT_NE (typed, nullptr) << name;
        return *typed;
    }

    std::unique_ptr<ScopedTempEnvironment> env;
    std::unique_ptr<ExposedProcessor> processor;
    std::unique_ptr<OstinaroEditor> editor;
};

// A left click at the centre of c (plus an offset) through the peer of c's window, as the window system sends
// it. clickTime keeps successive clicks apart, so that none is taken for a double-click.
void leftClick (juce::Component& c, juce::int64& clickTime, juce::Point<int> offset = {});

// Writes an image as PNG under the build folder's screenshots folder; returns the file.
juce::File writeScreenshot (const juce::Image& image, const juce::String& name);

// The beat lights drawn along one row of an image: runs of lit-up pixels between dark gaps.
int lightsInRow (const juce::Image& image, int y);
} // namespace qtest
