// Loads the built VST3 bundle the way a host does, through JUCE's own VST3 hosting.
#include "support/TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstunits.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <map>

namespace
{
// A host is given the bundle folder, so this climbs three levels from the library: x86_64-linux,
// Contents, then the bundle.
juce::File bundlePath()
{
    // QUILLMERE_VST3_SO is the library inside "<bundle>/Contents/x86_64-linux/".
    return juce::File (QUILLMERE_VST3_SO).getParentDirectory().getParentDirectory().getParentDirectory();
}

// Scans the bundle, takes the first type found and creates it. desc is filled only if something
// was found; otherwise the result is null, so a caller has to check it before use. A creation
// error is reported with EXPECT because ASSERT cannot return from a function with a result.
std::unique_ptr<juce::AudioPluginInstance> loadInstance (juce::PluginDescription& desc, double rate, int block)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundlePath().getFullPathName());
    if (found.isEmpty())
        return nullptr;
    desc = *found[0];
    juce::String error;
    auto instance = format.createInstanceFromDescription (desc, rate, block, error);
    EXPECT_TRUE (error.isEmpty()) << error;
    return instance;
}

// The functions an ELF file defines, by symbol name, with their code sizes; empty when the file is not a 64-bit
// ELF file of the wanted type.
struct ElfFunctions
{
    std::map<std::string, uint64_t> global, all; // global: the strong ones an object defines for others
    std::vector<std::string> sourceFiles;
};

// Loads the whole file and walks its section table; each symbol table names its string table
// through sh_link. Section offsets are compared with the file size, and a table that reaches
// beyond the end is skipped.
ElfFunctions functionsOf (const juce::File& file, uint16_t wantedType)
{
    ElfFunctions result;
    juce::MemoryBlock data;
    if (! file.loadFileAsData (data) || data.getSize() < sizeof (Elf64_Ehdr))
        return result;
    const auto* base = static_cast<const char*> (data.getData());
    const auto size = data.getSize();
    const auto* header = reinterpret_cast<const Elf64_Ehdr*> (base);
    if (std::memcmp (header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64
        || header->e_type != wantedType || header->e_shentsize != sizeof (Elf64_Shdr)
        || header->e_shoff + (uint64_t) header->e_shnum * sizeof (Elf64_Shdr) > size)
        return result;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*> (base + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i)
    {
        const auto& symtab = sections[i];
        // Only the full symbol table counts, not the dynamic one, so a stripped library gives an
        // empty result.
        if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= header->e_shnum || symtab.sh_offset + symtab.sh_size > size)
            continue;
        const auto& strtab = sections[symtab.sh_link];
        if (strtab.sh_offset + strtab.sh_size > size)
            continue;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*> (base + symtab.sh_offset);
        for (size_t s = 0; s < symtab.sh_size / sizeof (Elf64_Sym); ++s)
        {
            const auto& sym = symbols[s];
            const auto type = ELF64_ST_TYPE (sym.st_info);
            if ((type != STT_FUNC && type != STT_FILE) || sym.st_name >= strtab.sh_size)
                continue;
            // strnlen stops at the end of the string table, should a name lack its terminating
            // zero.
            const std::string name (base + strtab.sh_offset + sym.st_name,
                                    strnlen (base + strtab.sh_offset + sym.st_name, strtab.sh_size - sym.st_name));
            if (type == STT_FILE)
            {
                result.sourceFiles.push_back (name);
                continue;
            }
            // An undefined symbol is only a reference to a function defined elsewhere.
            if (sym.st_shndx == SHN_UNDEF)
                continue;
            // Local functions of the same name from different sources share one entry here; the
            // last one read sets the size.
            result.all[name] = sym.st_size;
            // Weak symbols, such as inline functions and template instances, stay out: the linker
            // may keep another object's copy of them, with another size.
            if (ELF64_ST_BIND (sym.st_info) == STB_GLOBAL)
                result.global[name] = sym.st_size;
        }
    }
    return result;
}

bool allFinite (const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (! std::isfinite (b.getSample (ch, i)))
                return false;
    return true;
}
} // namespace

TEST (PluginHost, ExportsTheEntryPoints)
{
    // RTLD_NOW resolves the library's symbols at load time, so a missing one fails here and not at
    // a later call. The three entry points are only looked up, not called.
    void* lib = dlopen (QUILLMERE_VST3_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (lib, nullptr) << dlerror();
    EXPECT_NE (dlsym (lib, "GetPluginFactory"), nullptr);
    EXPECT_NE (dlsym (lib, "ModuleEntry"), nullptr);
    EXPECT_NE (dlsym (lib, "ModuleExit"), nullptr);
    dlclose (lib);
}

// The named units come beside the bundle as object files of the same build: every function an object defines for
// others is in the bundle, with the same size of code.
TEST (PluginHost, UnitObjectsBesideTheBundleHoldItsCode)
{
    const auto folder = bundlePath().getSiblingFile ("unit-objects");
    const auto bundle = functionsOf (juce::File (QUILLMERE_VST3_SO), ET_DYN);
    ASSERT_FALSE (bundle.all.empty()) << "no symbol table in " << QUILLMERE_VST3_SO;
    for (const char* unit : { "OstinaroProcessor", "OstinaroEditor", "OstinaroState", "Transport_SocketIO", "CyclicModeUI",
                              "OstinaroNetwork", "NetEngine", "OstinaroCyclic", "StudioBridgePublisher", "PluginRackComponent" })
    {
        const auto object = folder.getChildFile (juce::String (unit) + ".o");
        ASSERT_TRUE (object.existsAsFile()) << object.getFullPathName();
        const auto functions = functionsOf (object, ET_REL);
        EXPECT_FALSE (functions.global.empty()) << unit << ": not an object file defining functions";
        // Compiled from the unit's own source alone.
        ASSERT_EQ (functions.sourceFiles.size(), 1u) << unit;
        EXPECT_EQ (juce::File (functions.sourceFiles[0]).getFileName(), juce::String (unit) + ".cpp") << unit;
        for (const auto& [name, codeSize] : functions.global)
        {
            // Searches all and not global, since linking turns symbols with hidden visibility into
            // local ones in the library.
            const auto found = bundle.all.find (name);
            if (found == bundle.all.end())
                ADD_FAILURE() << unit << ": " << name << " is not in the bundle";
            else
                EXPECT_EQ (found->second, codeSize) << unit << ": " << name << " differs from the bundle's";
        }
    }
}

TEST (PluginHost, DescriptionBusesAndProcessing)
{
    // Declared before the instance, so it is destroyed after it and the plugin spends its whole
    // life inside the temporary environment.
    qtest::ScopedTempEnvironment env;
    juce::PluginDescription desc;
    auto instance = loadInstance (desc, 44100.0, 512);
    ASSERT_NE (instance, nullptr);

    EXPECT_EQ (desc.name, "Quillmere Studio");
    EXPECT_EQ (desc.manufacturerName, "Kestrow Music");
    EXPECT_EQ (desc.version, "0.1.0");
    EXPECT_TRUE (desc.category.contains ("Fx")) << desc.category;
    EXPECT_FALSE (desc.isInstrument);

    ASSERT_EQ (instance->getBusCount (true), 1);
    ASSERT_EQ (instance->getBusCount (false), 1);
    EXPECT_EQ (instance->getChannelLayoutOfBus (true, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ (instance->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (instance->acceptsMidi());
    EXPECT_TRUE (instance->producesMidi());

    juce::Random random (7);
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        // The sizes go from a single sample through an odd one to a large block. Each is prepared
        // and released anew, as a host does when its settings change.
        for (int block : { 1, 37, 512, 4096 })
        {
            instance->setRateAndBufferSizeDetails (rate, block);
            instance->prepareToPlay (rate, block);
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            for (int pass = 0; pass < 3; ++pass)
            {
                // The first pass is silent, the next two carry noise from -1 to below 1. The
                // buffer is refilled each time because processBlock leaves its output in it.
                if (pass == 0)
                    buffer.clear();
                else
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < block; ++i)
                            buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
                instance->processBlock (buffer, midi);
                EXPECT_TRUE (allFinite (buffer)) << rate << " " << block;
            }
            // A buffer with samples but no channels has to be survived; there is no output to
            // check.
            juce::AudioBuffer<float> empty (0, block);
            instance->processBlock (empty, midi);
            instance->releaseResources();
        }
    }

    juce::MemoryBlock state;
    instance->getStateInformation (state);
    // The host's project holds nothing of ours (the VST3 wrapper may add its own framing).
    juce::MemoryBlock again;
    // Two saves in a row must match, so nothing that changes from call to call may get into the
    // state.
    instance->getStateInformation (again);
    EXPECT_EQ (state, again);
    EXPECT_LT (state.getSize(), 512u);
}

// Hosts list the programs through the component's unit information; conformance checks want every program named.
TEST (PluginHost, TheOneProgramHasAName)
{
    qtest::ScopedTempEnvironment env;
    juce::PluginDescription desc;
    auto instance = loadInstance (desc, 48000.0, 512);
    ASSERT_NE (instance, nullptr);
    // For a VST3 instance JUCE returns the component here as an untyped pointer. The instance
    // keeps owning it, so it is not released below.
    auto* component = static_cast<Steinberg::FUnknown*> (instance->getPlatformSpecificData());
    ASSERT_NE (component, nullptr);
    Steinberg::Vst::IUnitInfo* units = nullptr;
    // A successful queryInterface adds a reference, which the release at the end gives back while
    // the instance still exists.
    ASSERT_EQ (component->queryInterface (Steinberg::Vst::IUnitInfo::iid, (void**) &units), Steinberg::kResultOk);
    ASSERT_NE (units, nullptr);

    ASSERT_EQ (units->getProgramListCount(), 1);
    Steinberg::Vst::ProgramListInfo list {};
    ASSERT_EQ (units->getProgramListInfo (0, list), Steinberg::kResultOk);
    ASSERT_EQ (list.programCount, 1);
    Steinberg::Vst::String128 name {};
    // Programs are addressed by the list's id and not by its index, so the list info has to be
    // fetched first.
    ASSERT_EQ (units->getProgramName (list.id, 0, name), Steinberg::kResultOk);
    // The name comes as UTF-16 code units, and the cast only changes the unit type to the one JUCE
    // uses. Zero-filling name beforehand keeps a shorter text terminated.
    const juce::String text (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (name)));
    EXPECT_EQ (text, "Quillmere Studio");
    units->release();
}
