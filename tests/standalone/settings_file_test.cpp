// The settings file: its keys, the device setup element, unknown keys kept,
// the saved plug-in state, and a file that is never lost.

#include "clap_host.h"
#include "scratch_home_environment.h"
#include "settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// Binary mode returns the bytes as stored, so a test can compare a file exactly. A file that can't
// be opened gives an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// SetUp removes the whole folder, so the parents are created here first. The temporary stream
// closes at the end of its statement, which puts the full text on disk before the next load.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Each test gets a fresh fixture and starts without the settings folder, so neither a saved file
// nor one set aside carries over from an earlier test. path is built from folder and must stay
// declared after it.
class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override { fs::remove_all(folder); }
    fs::path folder = support::scratch_home() / "Library" / "Application Support";
    fs::path path = folder / "Tonwick.settings";
};

TEST_F(SettingsFile, LivesInApplicationSupportAndStartsEmpty) {
    Settings s = Settings::load();
    EXPECT_EQ(s.path(), path);
    EXPECT_EQ(s.root().name, "PROPERTIES");
    EXPECT_TRUE(s.root().children.empty());
    EXPECT_EQ(s.device_config(), audio::DeviceConfig{});
}

TEST_F(SettingsFile, ValuesAreReadFromTheFirstEntryAndUnknownKeysKept) {
    // The first windowX has no val and the second holds 5. The lookup stops at the first, so the
    // result is nullopt and not 5.
    write(path, "<PROPERTIES><VALUE name=\"windowX\"/><VALUE name=\"windowX\" val=\"5\"/>"
                "<VALUE name=\"future\" val=\"kept\"><X a=\"1\"/></VALUE></PROPERTIES>");
    Settings s = Settings::load();
    EXPECT_EQ(s.value("windowX"), std::nullopt);
    s.set_value("windowY", "12");
    s.set_value("windowX", "7");
    ASSERT_TRUE(s.save());
    Settings again = Settings::load();
    EXPECT_EQ(again.value("windowX"), "7");
    EXPECT_EQ(again.value("windowY"), "12");
    EXPECT_EQ(again.value("future"), "kept");
    // Four entries: both windowX, future and the new windowY. Setting windowX changed the first
    // one in place and left its duplicate, so future is still at index 2 with its child element.
    ASSERT_EQ(again.root().children.size(), 4u);
    EXPECT_EQ(again.root().children[2].children.size(), 1u);
    EXPECT_EQ(read(path).substr(0, 5), "<?xml");
}

// Starts from an entry with a stray val, one known input and an output identifier, then follows
// what set_device_config rewrites, keeps and drops.
TEST_F(SettingsFile, DeviceSetupIsWrittenInItsLayoutAndKeepsIdentifiers) {
    write(path,
          "<PROPERTIES><VALUE name=\"audioSetup\" val=\"x\"><DEVICESETUP defaultMidiOutput=\"X\" "
          "defaultMidiOutputDevice=\"out-id\"><MIDIINPUT name=\"A\" identifier=\"7\"/>"
          "</DEVICESETUP></VALUE></PROPERTIES>");
    Settings s = Settings::load();
    audio::DeviceConfig c{"Speakers", {"A", "B"}, "X", 48000, 512};
    s.set_device_config(c);
    const Element& entry = s.root().children[0];
    EXPECT_FALSE(entry.has("val"));
    ASSERT_EQ(entry.children.size(), 1u);
    const Element& d = entry.children[0];
    std::vector<std::string> names;
    for (const auto& [n, v] : d.attributes)
        names.push_back(n);
    // The order of the attributes counts as well as their names. audioInputDeviceName is written
    // although the test supplies no value for it.
    EXPECT_THAT(names, ElementsAre("deviceType", "audioOutputDeviceName", "audioInputDeviceName",
                                   "audioDeviceRate", "audioDeviceBufferSize", "defaultMidiOutput",
                                   "defaultMidiOutputDevice"));
    EXPECT_EQ(d.get("deviceType"), "CoreAudio");
    EXPECT_EQ(d.get("audioDeviceRate"), "48000.0");
    // The output is still X, so its identifier survives. Inputs are matched the same way: A keeps
    // 7, while B is new and has none.
    EXPECT_EQ(d.get("defaultMidiOutputDevice"), "out-id");
    EXPECT_EQ(d.children[0].get("identifier"), "7");
    EXPECT_EQ(d.children[1].get("identifier"), "");
    EXPECT_EQ(s.device_config(), c);

    c.midi_output = "Y"; // another output: its identifier goes
    s.set_device_config(c);
    EXPECT_EQ(s.root().children[0].children[0].get("defaultMidiOutputDevice"), "");
    // With no output chosen both attributes are removed, not left behind as empty strings.
    c.midi_output = "";
    s.set_device_config(c);
    EXPECT_FALSE(s.root().children[0].children[0].has("defaultMidiOutput"));
    EXPECT_FALSE(s.root().children[0].children[0].has("defaultMidiOutputDevice"));
}

// A bad rate or buffer size reads as 0 and leaves the other value alone: "inf" with "256" gives 0
// and 256, and "44100.0" with "-256" gives 44100 and 0. The rates 7999 and 768001 are finite
// numbers but still refused.
TEST_F(SettingsFile, StoredNumbersAreChecked) {
    struct Case {
        const char* rate;
        const char* buffer;
        double expected_rate;
        std::uint32_t expected_buffer;
    };
    for (const Case& c :
         {Case{"44100.0", "-256", 44100, 0}, Case{"inf", "256", 0, 256}, Case{"nan", "0", 0, 0},
          Case{"7999", "1", 0, 1}, Case{"768001", "2", 0, 2}, Case{"1e300", "3", 0, 3}}) {
        write(
            path,
            std::string("<PROPERTIES><VALUE name=\"audioSetup\"><DEVICESETUP audioDeviceRate=\"") +
                c.rate + "\" audioDeviceBufferSize=\"" + c.buffer + "\"/></VALUE></PROPERTIES>");
        audio::DeviceConfig d = Settings::load().device_config();
        EXPECT_EQ(d.rate, c.expected_rate) << c.rate;
        EXPECT_EQ(d.buffer, c.expected_buffer) << c.buffer;
    }
}

// Three files that can't be used are saved over in turn. Each must survive whole under its own
// name, so the suffix moves from none to -1 to -2; the steps depend on the files set aside before
// them.
TEST_F(SettingsFile, AnUnreadableFileIsSetAsideBeforeItIsReplaced) {
    write(path, "<NOTPROPERTIES/>");
    Settings s = Settings::load();
    EXPECT_TRUE(s.root().children.empty());
    s.set_value("windowX", "1");
    ASSERT_TRUE(s.save());
    EXPECT_EQ(read(folder / "Tonwick.settings.unreadable"), "<NOTPROPERTIES/>");
    EXPECT_EQ(Settings::load().value("windowX"), "1");

    write(path, "\xff\xfe not text");
    Settings t = Settings::load();
    // No value was set here, yet saving still moves the old file away first.
    ASSERT_TRUE(t.save());
    EXPECT_EQ(read(folder / "Tonwick.settings.unreadable-1"), "\xff\xfe not text");

    // Over the documents' size limit: not read, and kept whole beside the new file.
    const std::string padding(MAX_DOCUMENT_BYTES, ' ');
    // Blanks after the root element are legal XML, so size is the only reason to refuse this file.
    // The markup is 56 bytes long, which gives the total checked below.
    write(path, "<PROPERTIES><VALUE name=\"windowX\" val=\"9\"/></PROPERTIES>" + padding);
    Settings u = Settings::load();
    EXPECT_EQ(u.value("windowX"), std::nullopt);
    u.set_value("windowY", "2");
    ASSERT_TRUE(u.save());
    EXPECT_EQ(fs::file_size(folder / "Tonwick.settings.unreadable-2"), MAX_DOCUMENT_BYTES + 56);
    EXPECT_EQ(Settings::load().value("windowY"), "2");
}

TEST_F(SettingsFile, AFileThatCannotBeWrittenIsReportedAndNothingElseChanges) {
    Settings s = Settings::load();
    // Comes after load, so only the save meets the folder in the file's place.
    fs::create_directories(path); // a folder where the file should be
    s.set_value("windowX", "1");
    EXPECT_FALSE(s.save());
    EXPECT_TRUE(fs::is_directory(path));
    s.persist = false;
    // Clears the obstacle, so persist being false is the only thing left to make the next save
    // fail. fs::remove would throw if the folder had anything in it.
    fs::remove(path);
    EXPECT_FALSE(s.save());
    EXPECT_FALSE(fs::exists(path));
}

// A plug-in table with only a state extension.
struct StatePlugin {
    // The constructor stores this in plugin_data and the callbacks find their object through it,
    // so a copy would still act on the original.
    clap_plugin_t clap{};
    clap_plugin_state_t state{};
    std::vector<std::uint8_t> saved{'<', 'x', '/', '>', 0};
    bool refuse = false;
    std::vector<std::uint8_t> loaded;

    StatePlugin() {
        clap.plugin_data = this;
        clap.get_extension = [](const clap_plugin_t* p, const char* id) -> const void* {
            auto* self = static_cast<StatePlugin*>(p->plugin_data);
            return std::string_view(id) == CLAP_EXT_STATE ? &self->state : nullptr;
        };
        // Writes in two parts, 2 and then 3 bytes for the default state, so the host's stream has
        // to join them. With refuse set it fails after the first part, leaving the host with an
        // incomplete state.
        state.save = [](const clap_plugin_t* p, const clap_ostream_t* out) {
            auto* self = static_cast<StatePlugin*>(p->plugin_data);
            out->write(out, self->saved.data(), self->saved.size() / 2); // part of it
            if (self->refuse) return false;
            out->write(out, self->saved.data() + self->saved.size() / 2,
                       self->saved.size() - self->saved.size() / 2);
            return true;
        };
        // Reads at most two bytes at a time until the stream returns zero or less, so five bytes
        // need at least three reads. It appends to loaded, which a test must clear before loading
        // again.
        state.load = [](const clap_plugin_t* p, const clap_istream_t* in) {
            auto* self = static_cast<StatePlugin*>(p->plugin_data);
            std::uint8_t buf[2];
            std::int64_t n;
            while ((n = in->read(in, buf, sizeof buf)) > 0)
                self->loaded.insert(self->loaded.end(), buf, buf + n);
            return true;
        };
    }
};

TEST_F(SettingsFile, PluginStateRoundTripsAndAFailedSaveKeepsTheOldOne) {
    StatePlugin plugin;
    Settings s = Settings::load();
    save_plugin_state(&plugin.clap, s);
    ASSERT_TRUE(s.value("filterState"));
    const std::string first = *s.value("filterState");
    // The stored text begins with the byte count, and the closing zero byte is one of the five.
    EXPECT_EQ(first.substr(0, 2), "5.");

    plugin.saved = {'n', 'e', 'w', 0};
    plugin.refuse = true;
    save_plugin_state(&plugin.clap, s);
    // The plug-in had already written 'n' and 'e' when it refused. Neither reaches the settings,
    // and the reload below still delivers the first state.
    EXPECT_EQ(s.value("filterState"), first);

    reload_plugin_state(&plugin.clap, s);
    EXPECT_EQ(plugin.loaded, (std::vector<std::uint8_t>{'<', 'x', '/', '>', 0}));

    plugin.loaded.clear();
    // A stored state of zero bytes must hand the plug-in no data.
    s.set_value("filterState", "0.");
    reload_plugin_state(&plugin.clap, s);
    EXPECT_TRUE(plugin.loaded.empty());
}

} // namespace
