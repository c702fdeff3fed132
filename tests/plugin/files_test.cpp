/*
 * Exercises the storage of presets, keyswitch layouts and view state against a real but temporary
 * home folder. A test in the fixture builds a Files, which derives its paths from that home and
 * creates the presets folder, then plants files directly and calls the code under test. Results
 * are judged by what lies on disk afterwards and, for start-up and reset, by the Processor and
 * UiSettings passed in. The order matters: planting files in the presets folder relies on a Files
 * having been constructed first. Names, documents and sizes are chosen so that a wrong path, a
 * partial write or an unwanted load shows up as a difference.
 */
#include "files.h"

#include "documents.h"
#include "params.h"
#include "processor.h"
#include "scratch_home.h"
#include "xml.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using files::Files;

namespace {

// A file that can't be opened gives an empty string rather than an error, so a missing file shows
// up as a failed comparison with the expected text.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier content. The stream is a temporary, so the file is flushed and closed
// before the next statement runs. Errors go unreported, and the parent folder has to exist
// already.
void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Returns a set, so the order in which the file system lists entries doesn't matter. Folders and
// leftover temporary files are included, which lets an exact comparison catch stray entries; the
// content of subfolders isn't. Throws if the folder is missing.
std::set<std::string> file_names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// The range is half-open over the factory table: 0 to 19 is the whole set, 0 to 9 the older
// presets and 9 to 19 the ten newer ones.
std::set<std::string> xml_names(std::size_t from, std::size_t to) {
    std::set<std::string> names;
    for (std::size_t i = from; i < to; ++i)
        names.insert(std::string(files::FACTORY_PRESETS[i].name) + ".xml");
    return names;
}

// Every test gets a fresh, empty home folder of its own.
class DataFolder : public testing::Test {
  protected:
    // Members are initialised in the order they are declared and each path is built from the one
    // above, so this order has to stay.
    harness::ScratchHome scratch_;
    fs::path home_ = scratch_.path();
    fs::path root_ = home_ / "Library" / "Tonwick";
    fs::path presets_ = root_ / "Presets";
};

} // namespace

TEST(FactoryPresets, NamesAndDocumentsAsShipped) {
    const char* names[] = {"Piano Chords",
                           "Piano Melody",
                           "String Section",
                           "Woodwinds",
                           "Brass Section",
                           "Violins",
                           "Violas",
                           "Cellos",
                           "Trio Strings",
                           "Guitar Strummer",
                           "Guitar Silent Strum",
                           "Fingerpicked Guitar",
                           "Harp Roll",
                           "Cinematic Swell",
                           "Piano Ballad Roll",
                           "Walking Bass (Lock Top)",
                           "Pedal Point (Lock Bottom)",
                           "Jazz Drop 2 Comp",
                           "Locked Hands Melody"};
    // Stops the test on a mismatch, since the loop below indexes both tables up to 18.
    ASSERT_EQ(files::FACTORY_PRESETS.size(), 19u);
    for (std::size_t i = 0; i < 19; ++i) {
        SCOPED_TRACE(i);
        const auto& preset = files::FACTORY_PRESETS[i];
        EXPECT_EQ(preset.name, names[i]);
        const auto root = Element::parse(preset.text);
        ASSERT_TRUE(root.has_value());
        EXPECT_EQ(root->name, "TonwickState");
        EXPECT_TRUE(root->children.empty());
        EXPECT_EQ(preset.text.find('\n'), std::string_view::npos);
        // The table holds two generations of documents. The older ones have 15 attributes, no
        // version or style count, and a blank before the closing slash; the newer ones have 25,
        // two of them StateVersion and StyleCount, and no such blank.
        const bool newer = i >= files::FIRST_NEWER_FACTORY_PRESET;
        EXPECT_EQ(root->attributes.size(), newer ? 25u : 15u);
        EXPECT_TRUE(preset.text.ends_with(newer ? "\"/>" : "\" />"));
        EXPECT_EQ(root->get("StateVersion"),
                  newer ? std::optional<std::string>("2") : std::nullopt);
        EXPECT_EQ(root->get("StyleCount"), newer ? std::optional<std::string>("16") : std::nullopt);
    }
    // One document of each generation is compared byte for byte, which also pins the attribute
    // order and the spelling of the numbers, neither of which the parsed checks above would
    // notice.
    EXPECT_EQ(files::FACTORY_PRESETS[0].text,
              "<TonwickState insplit=\"0.503937\" intrans=\"0.666667\" ininvert=\"0\" "
              "ksstart=\"0.206897\" mode=\"0\" style=\"0\" expand=\"1\" buffer=\"0.263158\" "
              "regsplit=\"0.472441\" maxhigh=\"0.6\" maxlow=\"0.6\" lownote=\"0.165354\" "
              "highnote=\"0.850394\" qroot=\"0\" qscale=\"0\" />");
    EXPECT_EQ(files::FACTORY_PRESETS[17].text,
              "<TonwickState insplit=\"0.6220472455024719\" ininvert=\"0.0\" "
              "intrans=\"0.6666666865348816\" ksstart=\"0.2068965584039688\" mode=\"0.0\" "
              "style=\"0.4666666686534882\" expand=\"1.0\" buffer=\"0.2631579041481018\" "
              "strum=\"0.01200000010430813\" strumdir=\"0.6666666865348816\" strumshape=\"0.5\" "
              "strumtilt=\"0.5\" lock=\"0.0\" strumkeys=\"0.0\" strumstart=\"0.730434775352478\" "
              "strumhold=\"0.0\" regsplit=\"0.4724409580230713\" maxhigh=\"0.800000011920929\" "
              "maxlow=\"0.6000000238418579\" lownote=\"0.1653543263673782\" "
              "highnote=\"0.8503937125205994\" qroot=\"0.0\" qscale=\"0.0\" StateVersion=\"2\" "
              "StyleCount=\"16\"/>");
    // Two rows of the value tables, spot-checked through the reader.
    const auto violins = Element::parse(files::FACTORY_PRESETS[5].text);
    // Attribute values come back as text, so the exact digits are compared and no rounding can
    // hide a change.
    EXPECT_EQ(violins->get("maxlow"), "0.2");
    EXPECT_EQ(violins->get("lownote"), "0.433071");
    const auto melody = Element::parse(files::FACTORY_PRESETS[18].text);
    EXPECT_EQ(melody->get("insplit"), "0.7559055089950562");
    EXPECT_EQ(melody->get("style"), "1.0");
}

TEST_F(DataFolder, PathsFollowHomeAndThePresetsFolderIsCreated) {
    // Construction has a side effect: it creates the presets folder. The other tests rely on this
    // when they write into presets_ straight after this line.
    const Files f;
    EXPECT_EQ(f.root, root_);
    EXPECT_EQ(f.presets, presets_);
    EXPECT_EQ(f.default_preset, root_ / "default.xml");
    EXPECT_EQ(f.ui_state, root_ / "uiState.xml");
    EXPECT_EQ(f.keyswitch_default, root_ / "KeyswitchDefault.xml");
    EXPECT_EQ(f.keyswitch_layouts, root_ / "Keyswitch Layouts");
    EXPECT_EQ(f.presets_installed_marker(), root_ / "v2-presets-installed");
    EXPECT_TRUE(fs::is_directory(presets_));
    // The layouts folder, unlike the presets folder, isn't created by the constructor, so tests
    // that plant layouts have to create it themselves.
    EXPECT_FALSE(fs::exists(f.keyswitch_layouts));

    // A copy is independent of the original.
    Files copy = f;
    copy.presets = "/elsewhere";
    EXPECT_EQ(f.presets, presets_);
}

TEST_F(DataFolder, FirstStartInstallsEveryFactoryPresetAndTheMarker) {
    struct Case {
        const char* what;
        // Runs between the construction of Files, which makes the folder, and initialise_instance,
        // which looks at what is in it.
        void (*prepare)(const fs::path& presets);
    };
    const Case cases[] = {
        {"empty folder", [](const fs::path&) {}},
        {"only a subfolder", [](const fs::path& p) { fs::create_directory(p / "Sub"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the presets and the marker left by the case before, which would otherwise turn
        // this into a later start. It has to come before Files is built, as that recreates the
        // folder.
        fs::remove_all(root_);
        const Files f;
        c.prepare(presets_);
        Processor processor;
        UiSettings ui;
        f.initialise_instance(processor, ui);
        std::set<std::string> expected = xml_names(0, 19);
        // A subfolder doesn't count as a preset: the folder is still treated as new and gets the
        // full set, with the subfolder left in place.
        if (fs::exists(presets_ / "Sub")) expected.insert("Sub");
        EXPECT_EQ(file_names(presets_), expected);
        for (const auto& preset : files::FACTORY_PRESETS)
            EXPECT_EQ(read_text(presets_ / (std::string(preset.name) + ".xml")), preset.text);
        EXPECT_EQ(read_text(f.presets_installed_marker()), "v2 factory presets installed\n");
        // The 28 visible characters and blanks plus one newline, so nothing may follow the text.
        EXPECT_EQ(fs::file_size(f.presets_installed_marker()), 29u);
        // Nothing was loaded: the folder held no default preset or view state.
        EXPECT_EQ(ui, UiSettings{});
        EXPECT_EQ(processor.params, Params{});
    }
}

TEST_F(DataFolder, LaterStartsAddOnlyMissingNewerPresets) {
    const Files f;
    // One preset of the user's own is enough to make this a later start, even though no marker
    // exists yet.
    write(presets_ / "Mine.xml", "<TonwickState/>");
    Processor processor;
    UiSettings ui;

    // A folder with a user preset gets the newer set once, and the marker.
    f.initialise_instance(processor, ui);
    // Only numbers 9 to 18 are expected. The nine older presets are left out, since the user may
    // have removed them on purpose from a folder already in use.
    std::set<std::string> expected = xml_names(9, 19);
    expected.insert("Mine.xml");
    EXPECT_EQ(file_names(presets_), expected);
    EXPECT_TRUE(fs::exists(f.presets_installed_marker()));

    // With the marker in place a deleted factory preset stays deleted.
    fs::remove(presets_ / "Harp Roll.xml");
    f.initialise_instance(processor, ui);
    EXPECT_FALSE(fs::exists(presets_ / "Harp Roll.xml"));

    // Without it, missing ones come back and edited ones are kept.
    write(presets_ / "Cinematic Swell.xml", "<TonwickState mine=\"1\"/>");
    fs::remove(f.presets_installed_marker());
    f.initialise_instance(processor, ui);
    // Harp Roll is number 12, inside the newer range, so it is restored with its factory text.
    EXPECT_EQ(read_text(presets_ / "Harp Roll.xml"), files::FACTORY_PRESETS[12].text);
    EXPECT_EQ(read_text(presets_ / "Cinematic Swell.xml"), "<TonwickState mine=\"1\"/>");
    // Piano Chords is number 0, an older preset, so removing the marker doesn't bring it in.
    EXPECT_FALSE(fs::exists(presets_ / "Piano Chords.xml"));
    EXPECT_TRUE(fs::exists(f.presets_installed_marker()));
}

// A first start on a disk that fills up (here: files may not grow beyond
// 400 bytes, so only the shorter, older presets fit) writes what it can,
// logs what it could not, and leaves the marker out; the next start writes
// the rest and then the marker.
TEST_F(DataFolder, AFirstStartOnAFullDiskIsFinishedByTheNext) {
    const Files f;
    fs::create_directories(home_ / "Library" / "Logs");
    const fs::path log = home_ / "Library" / "Logs" / "Tonwick-errors.log";
    Processor processor;
    UiSettings ui;
    {
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Growing a file past the limit raises SIGXFSZ, which ends the process by default. With
        // the signal ignored the write fails with an error instead, which is how a full disk
        // appears to the code under test.
        auto* previous = std::signal(SIGXFSZ, SIG_IGN);
        // Copying the old values keeps the hard limit as it was. Only the soft limit is lowered,
        // because a process without privileges could not raise a lowered hard limit again.
        rlimit small = saved;
        small.rlim_cur = 400;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        f.initialise_instance(processor, ui);
        // The limit holds for the whole process, so it is lifted before anything else is checked.
        // It goes before the signal handler, as the reverse order would leave a moment in which a
        // long write could end the process.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    // An exact match: the presets that did not fit may leave neither a cut-off file nor a
    // temporary one behind.
    EXPECT_EQ(file_names(presets_), xml_names(0, 9));
    EXPECT_FALSE(fs::exists(f.presets_installed_marker()));
    // Guitar Strummer is number 9, the first preset too long for the limit. The log is bound by
    // the same 400 bytes, so the test doesn't ask for the later names.
    EXPECT_NE(read_text(log).find("Guitar Strummer.xml"), std::string::npos);

    // The nine presets now in the folder make this a later start without a marker, which adds the
    // ten missing newer ones. Together with the older nine that completes the set.
    f.initialise_instance(processor, ui);
    EXPECT_EQ(file_names(presets_), xml_names(0, 19));
    for (const auto& preset : files::FACTORY_PRESETS)
        EXPECT_EQ(read_text(presets_ / (std::string(preset.name) + ".xml")), preset.text);
    EXPECT_TRUE(fs::exists(f.presets_installed_marker()));
}

TEST_F(DataFolder, CreationLoadsTheDefaultPresetViewStateAndKeyswitchLayout) {
    const Files f;
    write(f.default_preset, "<TonwickState style=\"0.4666666686534882\" StateVersion=\"2\" "
                            "StyleCount=\"16\" bypass=\"1\"/>");
    write(f.ui_state, "<UIState ThemeIsLight=\"1\" WindowSizePercent=\"150\"/>");
    write(f.keyswitch_default, "<KeyswitchLayout count=\"3\" styles=\"7,8,11\"/>");
    Processor processor;
    UiSettings ui;
    f.initialise_instance(processor, ui);
    // The stored value is a fraction of the highest style index: with 16 styles, 0.46667 times 15
    // gives 7.
    EXPECT_EQ(processor.params.get_int(param::style), 7);
    EXPECT_EQ(processor.params.raw(param::bypass), 0.0f); // a preset never bypasses
    EXPECT_TRUE(ui.ThemeIsLight);
    EXPECT_EQ(ui.WindowSizePercent, 150);
    EXPECT_EQ(processor.keyswitch_count, 3);
    EXPECT_EQ(processor.keyswitch_styles[0], 7);
    EXPECT_EQ(processor.keyswitch_styles[2], 11);
    // The layout names three styles, for slots 0 to 2. Slot 3 lies beyond its count and keeps the
    // default, its own index.
    EXPECT_EQ(processor.keyswitch_styles[3], 3);
}

TEST_F(DataFolder, UnreadableDocumentsAreSkippedAtCreation) {
    const Files f;
    // Apart from the bad byte this is a preset that would change the style, so a document accepted
    // by mistake would show in the parameters.
    write(f.default_preset, "<TonwickState style=\"1.0\" StateVersion=\"2\" StyleCount=\"16\" "
                            "x=\"\xff\"/>");                 // not UTF-8
    fs::create_directory(f.ui_state);                        // a folder, not a file
    // Opening a pipe for reading normally waits until someone opens it for writing, and nobody
    // does here.
    ASSERT_EQ(mkfifo(f.keyswitch_default.c_str(), 0600), 0); // must not block
    Processor processor;
    UiSettings ui;
    // The explicit launch policy forces a separate thread. A deferred call would not start until
    // asked for its result, and wait_for would report it as deferred, not ready. The expectations
    // below read processor and ui only after the ready check, when the thread has finished with
    // them.
    auto done = std::async(std::launch::async, [&] { f.initialise_instance(processor, ui); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(processor.params, Params{});
    EXPECT_EQ(ui, UiSettings{});
    EXPECT_EQ(processor.keyswitch_count, 12);
    EXPECT_EQ(processor.state_load_counter, 0u);
}

// A document far beyond any of ours (here 1 GiB, sparse) is refused unread
// wherever documents are read, so it cannot freeze the main thread or fill
// the memory; 16 MiB is the largest that is read.
TEST_F(DataFolder, OversizedDocumentsAreRefusedUnread) {
    const Files f;
    const std::string preset = "<TonwickState style=\"1.0\" StateVersion=\"2\" StyleCount=\"16\"/>";
    for (const fs::path& path :
         {f.default_preset, f.ui_state, f.keyswitch_default, presets_ / "Huge.xml"}) {
        write(path, preset);
        fs::resize_file(path, std::uintmax_t{1} << 30);
    }
    Processor processor;
    UiSettings ui;
    f.initialise_instance(processor, ui);
    EXPECT_EQ(processor.params, Params{});
    EXPECT_EQ(processor.state_load_counter, 0u);
    EXPECT_EQ(f.read_preset("Huge"), std::nullopt);

    const fs::path edge = root_ / "edge.xml";
    // No XML is needed, as read_text_file returns text without parsing it. Blanks therefore test
    // the size limit alone: exactly the maximum is read, one byte more is refused.
    write(edge, std::string(state::MAX_DOCUMENT_SIZE, ' '));
    EXPECT_TRUE(files::read_text_file(edge).has_value());
    fs::resize_file(edge, state::MAX_DOCUMENT_SIZE + 1);
    EXPECT_EQ(files::read_text_file(edge), std::nullopt);
}

TEST_F(DataFolder, PresetListKeepsXmlFilesOnly) {
    const Files f;
    // The extension is matched without regard to case, so this is listed as Pad, while x.xmlx
    // below is not a preset.
    write(presets_ / "Pad.XML", "<TonwickState/>");
    write(presets_ / "Lead.xml", "<TonwickState/>");
    write(presets_ / "Notes.txt", "");
    write(presets_ / "x.xmlx", "");
    // The name is not valid UTF-8. It is listed with the bad byte replaced by U+FFFD, so the
    // listed name differs from the one on disk.
    write(presets_ / "Bad\xff.xml", "<TonwickState/>");
    fs::create_directory(presets_ / "x.xml");
    // A link to a regular file counts as a preset under the link's own name. The dangling link and
    // the folder named like a preset are left out.
    fs::create_symlink(presets_ / "Lead.xml", presets_ / "Linked.xml");
    fs::create_symlink(presets_ / "gone", presets_ / "Dangling.xml");

    const std::vector<std::string> expected = {"Bad\xEF\xBF\xBD", "Lead", "Linked", "Pad"};
    EXPECT_EQ(f.preset_list(), expected);
    std::vector<std::string> listed_names;
    for (const files::PresetFile& p : f.preset_files()) {
        listed_names.push_back(p.name);
        // Each listed name has to lead back to the listed file. Appending ".xml" to the name would
        // not do: Pad is stored as Pad.XML, and the repaired name doesn't match the bytes on disk.
        EXPECT_EQ(p.path, f.preset_file(p.name)) << p.name;
    }
    EXPECT_EQ(listed_names, expected);

    // A missing folder gives an empty list, not an error.
    fs::remove_all(presets_);
    EXPECT_TRUE(f.preset_list().empty());
}

// Presets and keyswitch layouts are listed in one order, whatever order the
// file system lists them in.
TEST_F(DataFolder, PresetsAndLayoutsAreSortedByLowerCasedName) {
    const Files f;
    // Pointers to member functions let one body check both listings, each against its own folder.
    const std::pair<fs::path, std::vector<std::string> (Files::*)() const> lists[] = {
        {f.presets, &Files::preset_list}, {f.keyswitch_layouts, &Files::keyswitch_layout_list}};
    for (const auto& [folder, list] : lists) {
        SCOPED_TRACE(folder.filename().string());
        fs::create_directories(folder);
        for (const char* n :
             {"b", "Piano", "A", "a", "\xC3\x84rger", "Zebra", "\xC3\xA4rger", "cello", "Bass"})
            write(folder / (std::string(n) + ".xml"), "<TonwickState/>");
        write(folder / "readme.txt", "");

        // Names with equal keys keep the folder's order.
        std::vector<std::string> a_order, ae_order;
        // The expected order of equal keys is read from the folder itself. This also covers file
        // systems that ignore case, where A and a are one file and only one name turns up.
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string stem = e.path().stem().string();
            if (stem == "A" || stem == "a") a_order.push_back(stem);
            if (stem == "\xC3\x84rger" || stem == "\xC3\xA4rger") ae_order.push_back(stem);
        }
        std::vector<std::string> expected = a_order;
        // Compared in lower case, b comes before bass, and capitals don't move to the front as
        // they would in a plain byte comparison.
        for (const char* n : {"b", "Bass", "cello", "Piano", "Zebra"})
            expected.push_back(n);
        expected.insert(expected.end(), ae_order.begin(), ae_order.end()); // ä sorts after z
        EXPECT_EQ((f.*list)(), expected);
    }
}

TEST(SanitizePresetFileStem, CleansNames) {
    const std::string long_name(130, 'x');
    std::string emoji; // 4 bytes each
    // Exactly 120 characters, so the character limit leaves them alone, but they take 480 bytes.
    // The byte limit then cuts them to 59 characters, or 236 bytes, since a sixtieth would make
    // 240.
    for (int i = 0; i < 120; ++i)
        emoji += "\xF0\x9F\x8E\xB9";
    std::string accented; // 2 bytes each: 120 of them would take 240 bytes
    // Both limits act here: 125 characters are cut to 120, which take 240 bytes, and one more is
    // dropped to leave 119 characters in 238 bytes.
    for (int i = 0; i < 125; ++i)
        accented += "\xC3\xA9";
    struct Case {
        std::string name, expected;
    };
    // Cleaning gives a usable name but doesn't judge it: ".." passes unchanged, and
    // keyswitch_layout_path is what refuses it. Blanks at the ends are trimmed, a name with
    // nothing left gets the fallback, and "/ " keeps its replaced slash.
    const Case cases[] = {
        {"   ", "Imported Preset"},
        {"", "Imported Preset"},
        {"/ ", "_"},
        {"  Warm Pad  ", "Warm Pad"},
        {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"\xC2\xA0Pad\xE2\x80\x83", "Pad"}, // Unicode blanks
        {"Pad\xFF", "Pad\xEF\xBF\xBD"},     // bad bytes repaired
        {"..", ".."},
        {long_name, std::string(120, 'x')},
        // Cut on characters, then short enough for a file name.
        {emoji, emoji.substr(0, 59 * 4)},
        {accented, accented.substr(0, 119 * 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files::sanitize_preset_file_stem(c.name), c.expected);
    }
}

TEST_F(DataFolder, UniquePresetFileNumbersTakenNames) {
    const Files f;
    EXPECT_EQ(files::make_unique_preset_file(presets_, "Pad"), presets_ / "Pad.xml");
    write(presets_ / "Pad.xml", "");
    write(presets_ / "Pad (2).xml", "");
    // The plain name and number 2 are taken, so the count goes on to 3. Numbering begins at 2, the
    // plain name standing for the first.
    EXPECT_EQ(files::make_unique_preset_file(presets_, "Pad"), presets_ / "Pad (3).xml");
    // The name is cleaned before the search, so the blanks around it don't make it look like a
    // free name.
    EXPECT_EQ(files::make_unique_preset_file(presets_, " Pad "), presets_ / "Pad (3).xml");
    EXPECT_EQ(files::make_unique_preset_file(presets_, "a/b"), presets_ / "a_b.xml");
    fs::create_directory(presets_ / "Dir.xml"); // not a regular file: free
    EXPECT_EQ(files::make_unique_preset_file(presets_, "Dir"), presets_ / "Dir.xml");
    // The explicit length keeps the zero byte in the string; without it the literal would end at
    // "a". A name holding one is refused, not shortened.
    EXPECT_FALSE(files::make_unique_preset_file(presets_, std::string("a\0b", 3)).has_value());
    // The function only picks a path and creates nothing, which is why the two calls above give
    // the same answer.
    EXPECT_FALSE(fs::exists(presets_ / "Pad (3).xml"));
}

TEST_F(DataFolder, ReadPresetWantsATonwickStateDocument) {
    const Files f;
    write(presets_ / "Good.xml", "<TonwickState style=\"0.5\"/>");
    write(presets_ / "Foo.xml", "<Foo/>");
    write(presets_ / "Broken.xml", "<TonwickState><x/>"); // never closed
    write(presets_ / "Latin1.xml", "<TonwickState name=\"\xE9\"/>");
    ASSERT_EQ(mkfifo((presets_ / "Pipe.xml").c_str(), 0600), 0);
    // The text comes back exactly as stored, not rebuilt from the parsed document.
    EXPECT_EQ(f.read_preset("Good"), "<TonwickState style=\"0.5\"/>");
    // Five different reasons for refusal: the wrong root element, an element left open, bytes that
    // aren't UTF-8, no file at all, and a pipe, which must not block the reader.
    for (const char* name : {"Foo", "Broken", "Latin1", "Missing", "Pipe"})
        EXPECT_FALSE(f.read_preset(name).has_value()) << name;
    EXPECT_EQ(f.preset_path("Good"), presets_ / "Good.xml");
    EXPECT_EQ(f.preset_path(" spaced "), presets_ / " spaced .xml"); // used as given
}

TEST_F(DataFolder, DeletePreset) {
    const Files f;
    write(presets_ / "Locked.xml", "<TonwickState/>");
    // Removing a file needs write permission on its folder, not on the file, so a read-only preset
    // can be deleted without changing its mode first.
    fs::permissions(presets_ / "Locked.xml", fs::perms::owner_read | fs::perms::group_read);
    EXPECT_TRUE(f.delete_preset("Locked"));
    EXPECT_FALSE(fs::exists(presets_ / "Locked.xml"));
    EXPECT_FALSE(f.delete_preset("Locked"));
    fs::create_directory(presets_ / "Folder.xml");
    EXPECT_FALSE(f.delete_preset("Folder"));
    EXPECT_TRUE(fs::exists(presets_ / "Folder.xml"));

    // Deleting never changes a file's mode: not that of a file the preset
    // shares with another folder (a hard link), which a change through the
    // preset's name would reach.
    const fs::path shared = home_ / "shared.xml";
    write(shared, "<TonwickState/>");
    fs::permissions(shared, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Both names now refer to one file with one set of permissions, so a change made through
    // either name would show through the other.
    fs::create_hard_link(shared, presets_ / "Hard.xml");
    EXPECT_TRUE(f.delete_preset("Hard"));
    EXPECT_EQ(fs::status(shared).permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // A link is removed; what it points to is left alone, mode included.
    const fs::path target = home_ / "target.xml";
    write(target, "<TonwickState/>");
    fs::permissions(target, fs::perms::owner_read);
    fs::create_symlink(target, presets_ / "Link.xml");
    EXPECT_TRUE(f.delete_preset("Link"));
    // symlink_status looks at the link itself. A plain exists would follow it and could report a
    // link still in place as gone if its target were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(presets_ / "Link.xml")));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read);
}

TEST_F(DataFolder, HostileNamesAreRefusedAndNothingOutsideIsTouched) {
    const Files f;
    fs::create_directories(f.keyswitch_layouts);
    write(f.default_preset, "<TonwickState/>");
    write(home_ / "victim.xml", "<TonwickState/>");
    // Given without ".xml", as preset names are. Joining a folder with an absolute path discards
    // the folder, so this name would otherwise lead straight to the victim file.
    const std::string absolute = (home_ / "victim").string();
    // With ".xml" appended, the first name would resolve to the default preset one level up, and
    // the second to victim.xml three levels up in the home folder. The explicit length of 18 keeps
    // what follows the zero byte, so the check sees the whole name.
    const std::string hostile[] = {"../default",
                                   "../../../victim",
                                   absolute,
                                   "a/b",
                                   "..",
                                   ".",
                                   std::string("Pad\0/../../default", 18),
                                   "/"};
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(f.preset_path(name).has_value());
        EXPECT_FALSE(f.read_preset(name).has_value());
        EXPECT_FALSE(f.delete_preset(name));
    }
    EXPECT_TRUE(fs::exists(f.default_preset));
    EXPECT_TRUE(fs::exists(home_ / "victim.xml"));

    // Layout names are cleaned into a file name inside their folder; the
    // remaining unsafe stems are refused.
    EXPECT_EQ(f.keyswitch_layout_path("../default"), f.keyswitch_layouts / ".._default.xml");
    EXPECT_EQ(f.keyswitch_layout_path(absolute),
              f.keyswitch_layouts / (files::sanitize_preset_file_stem(absolute) + ".xml"));
    // Cleaning leaves ".." as it is and trims " . " to a single dot, so both have to be refused
    // after cleaning.
    EXPECT_FALSE(f.keyswitch_layout_path("..").has_value());
    EXPECT_FALSE(f.keyswitch_layout_path(" . ").has_value());
    EXPECT_FALSE(f.keyswitch_layout_path(std::string("a\0b", 3)).has_value());
    // False because the cleaned name, .._default.xml, doesn't exist in the layouts folder; the
    // default preset one level up is still there afterwards.
    EXPECT_FALSE(f.delete_keyswitch_layout("../default"));
    EXPECT_FALSE(f.delete_keyswitch_layout(".."));
    EXPECT_TRUE(fs::exists(f.default_preset));

    // Ordinary names still work, including ones a file name can carry.
    EXPECT_EQ(f.preset_path("Pad..2"), presets_ / "Pad..2.xml");
    EXPECT_EQ(f.preset_path("..Pad"), presets_ / "..Pad.xml");
    // A backslash is an ordinary character in POSIX file names. Preset names are used as given,
    // whereas cleaning would turn it into an underscore.
    EXPECT_EQ(f.preset_path("back\\slash"), presets_ / "back\\slash.xml");
}

TEST_F(DataFolder, KeyswitchLayoutPathAndDelete) {
    const Files f;
    fs::create_directories(f.keyswitch_layouts);
    EXPECT_EQ(f.keyswitch_layout_path("  My: Layout "), f.keyswitch_layouts / "My_ Layout.xml");
    write(f.keyswitch_layouts / "My_ Layout.xml", "<KeyswitchLayout/>");
    // Deletion cleans the name just as keyswitch_layout_path does, so the name as the user typed
    // it finds the stored file.
    EXPECT_TRUE(f.delete_keyswitch_layout("  My: Layout "));
    EXPECT_FALSE(fs::exists(f.keyswitch_layouts / "My_ Layout.xml"));
    EXPECT_FALSE(f.delete_keyswitch_layout("My: Layout"));
    // fs::remove would take an empty folder too, so an empty one shows that deletion checks for a
    // regular file.
    fs::create_directory(f.keyswitch_layouts / "Empty.xml");
    EXPECT_FALSE(f.delete_keyswitch_layout("Empty"));
    EXPECT_TRUE(fs::is_directory(f.keyswitch_layouts / "Empty.xml"));
}

TEST_F(DataFolder, RemovePresetsTakesOnlyPresetFiles) {
    const Files f;
    write(presets_ / "A.xml", "");
    write(presets_ / "B.XmL", "");
    write(presets_ / "Notes.txt", "");
    fs::create_directory(presets_ / "Folder.xml");
    EXPECT_TRUE(f.remove_presets());
    EXPECT_EQ(file_names(presets_), (std::set<std::string>{"Notes.txt", "Folder.xml"}));

    fs::remove_all(root_);
    EXPECT_TRUE(f.remove_presets()); // recreates the folder
    EXPECT_TRUE(fs::is_directory(presets_));

    // With a plain file in its place the folder can't be recreated, so the call has to report
    // failure.
    fs::remove_all(presets_);
    write(presets_, "a file where the folder belongs");
    EXPECT_FALSE(f.remove_presets());
}

TEST_F(DataFolder, FactoryReset) {
    const Files f;
    // An edited factory preset is overwritten by a reset, whereas an ordinary start keeps it.
    // Presets with names of their own survive both.
    write(presets_ / "Piano Chords.xml", "<TonwickState mine=\"1\"/>");
    write(presets_ / "Mine.xml", "<TonwickState/>");
    EXPECT_TRUE(f.finish_factory_reset("<TonwickState reset=\"1\"/>"));
    EXPECT_EQ(read_text(f.default_preset), "<TonwickState reset=\"1\"/>");
    EXPECT_EQ(read_text(presets_ / "Piano Chords.xml"), files::FACTORY_PRESETS[0].text);
    EXPECT_TRUE(fs::exists(presets_ / "Mine.xml"));

    // No presets folder can be made where a file stands.
    fs::remove_all(presets_);
    write(presets_, "");
    EXPECT_FALSE(f.finish_factory_reset("<TonwickState/>"));
}

TEST_F(DataFolder, ResetControlsRestoresDefaultsButKeepsLinksAndLayout) {
    const Files f;
    Processor processor;
    UiSettings ui;
    processor.params.set_plain(param::style, 9);
    processor.params.set_plain(param::bypass, 1);
    processor.params.set_plain(param::strum, 300);
    processor.params.set_plain(param::highnote, 90);
    processor.midi_links[7] = "style";
    processor.keyswitch_count = 4;
    // The returned text describes the state after the reset, as the last check confirms by
    // building it again from the same processor and view settings.
    const std::string text = f.reset_controls(processor, ui);
    EXPECT_EQ(processor.params, Params{});
    EXPECT_EQ(processor.midi_links.at(7), "style");
    EXPECT_EQ(processor.keyswitch_count, 4);
    EXPECT_EQ(text, state::get_xml_preset_state(processor, ui));
}

TEST_F(DataFolder, WritesReplaceWholeFilesAndLeaveNoTemporaries) {
    const Files f;
    // The longer text goes first: 27 bytes, then 10. Writing over the old file without shortening
    // it would leave its tail behind.
    EXPECT_TRUE(f.write_ui_state("<UIState ThemeIsLight=\"1\"/>"));
    EXPECT_TRUE(f.write_ui_state("<UIState/>"));
    EXPECT_EQ(read_text(f.ui_state), "<UIState/>");
    EXPECT_EQ(file_names(root_), (std::set<std::string>{"Presets", "uiState.xml"}));

    // A folder where the file belongs: the write fails and cleans up.
    fs::remove(f.ui_state);
    // The inner folder keeps uiState.xml from being empty, so it can be neither replaced by a file
    // nor removed as an empty folder.
    fs::create_directories(f.ui_state / "inside");
    EXPECT_FALSE(f.write_ui_state("<UIState/>"));
    // The name uiState.xml now belongs to the folder; a temporary file left by the failed write
    // would appear as a third entry.
    EXPECT_EQ(file_names(root_), (std::set<std::string>{"Presets", "uiState.xml"}));

    // The written file has the usual permissions, not the temporary's.
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_TRUE(files::write_text_file(root_ / "perm.xml", "x"));
    EXPECT_EQ(static_cast<mode_t>(fs::status(root_ / "perm.xml").permissions()), 0666 & ~mask);
}
