/*
 * Turns names shown to the player into files of the data folder and back, and fills that folder
 * with factory presets when an instance starts. A name arrives as text, is checked or cleaned as a
 * file stem, and is then matched against the folder's own listing, so reading and deleting touch
 * only listed entries while saving may also yield a new path. Files holds nothing but paths, so
 * its methods work from what is on disk at the moment of the call. Settings pass through the state
 * functions as XML text. Folder operations report failure through return values or the log; the
 * error_code overloads keep filesystem errors from being thrown.
 */
#include "files.h"

#include "documents.h"
#include "log.h"
#include "params.h"
#include "platform.h"
#include "processor.h"
#include "text.h"
#include "xml.h"

#include <algorithm>
#include <system_error>

namespace files {

// Normalised parameter values, character for character as they have always
// shipped. Entries 0 to 8 predate the strum and lock parameters and carry no
// StateVersion; the preset loader brings them up to date.
const std::array<FactoryPreset, FACTORY_PRESET_COUNT> FACTORY_PRESETS = {{
    {"Piano Chords", "<TonwickState insplit=\"0.503937\" intrans=\"0.666667\" ininvert=\"0\" "
                     "ksstart=\"0.206897\" mode=\"0\" style=\"0\" expand=\"1\" buffer=\"0.263158\" "
                     "regsplit=\"0.472441\" maxhigh=\"0.6\" maxlow=\"0.6\" lownote=\"0.165354\" "
                     "highnote=\"0.850394\" qroot=\"0\" qscale=\"0\" />"},
    {"Piano Melody", "<TonwickState insplit=\"0.472441\" intrans=\"0.666667\" ininvert=\"0\" "
                     "ksstart=\"0.206897\" mode=\"0\" style=\"0\" expand=\"1\" buffer=\"0.263158\" "
                     "regsplit=\"0.472441\" maxhigh=\"0.4\" maxlow=\"0.6\" lownote=\"0.165354\" "
                     "highnote=\"0.850394\" qroot=\"0\" qscale=\"0\" />"},
    {"String Section",
     "<TonwickState insplit=\"0.566929\" intrans=\"0.5\" ininvert=\"0\" ksstart=\"0.206897\" "
     "mode=\"0\" style=\"0\" expand=\"1\" buffer=\"0.263158\" regsplit=\"0.472441\" maxhigh=\"1\" "
     "maxlow=\"0.6\" lownote=\"0.220472\" highnote=\"0.787402\" qroot=\"0\" qscale=\"0\" />"},
    {"Woodwinds", "<TonwickState insplit=\"0.566929\" intrans=\"0.5\" ininvert=\"0\" "
                  "ksstart=\"0.206897\" mode=\"0\" style=\"0\" expand=\"1\" buffer=\"0.263158\" "
                  "regsplit=\"0.472441\" maxhigh=\"0.8\" maxlow=\"0.6\" lownote=\"0.275591\" "
                  "highnote=\"0.850394\" qroot=\"0\" qscale=\"0\" />"},
    {"Brass Section", "<TonwickState insplit=\"0.566929\" intrans=\"0.5\" ininvert=\"0\" "
                      "ksstart=\"0.206897\" mode=\"0\" style=\"0\" expand=\"1\" "
                      "buffer=\"0.263158\" regsplit=\"0.472441\" maxhigh=\"0.8\" maxlow=\"0.8\" "
                      "lownote=\"0.204724\" highnote=\"0.677165\" qroot=\"0\" qscale=\"0\" />"},
    {"Violins", "<TonwickState insplit=\"0.566929\" intrans=\"0.5\" ininvert=\"0\" "
                "ksstart=\"0.206897\" mode=\"0\" style=\"0\" expand=\"1\" buffer=\"0.263158\" "
                "regsplit=\"0.472441\" maxhigh=\"0.8\" maxlow=\"0.2\" lownote=\"0.433071\" "
                "highnote=\"0.787402\" qroot=\"0\" qscale=\"0\" />"},
    {"Violas", "<TonwickState insplit=\"0.566929\" intrans=\"0.5\" ininvert=\"0\" "
               "ksstart=\"0.206897\" mode=\"0\" style=\"0\" expand=\"1\" buffer=\"0.263158\" "
               "regsplit=\"0.472441\" maxhigh=\"0.8\" maxlow=\"0.4\" lownote=\"0.377953\" "
               "highnote=\"0.692913\" qroot=\"0\" qscale=\"0\" />"},
    {"Cellos", "<TonwickState insplit=\"0.566929\" intrans=\"0.5\" ininvert=\"0\" "
               "ksstart=\"0.206897\" mode=\"0\" style=\"0\" expand=\"1\" buffer=\"0.263158\" "
               "regsplit=\"0.472441\" maxhigh=\"0.4\" maxlow=\"0.6\" lownote=\"0.283465\" "
               "highnote=\"0.661417\" qroot=\"0\" qscale=\"0\" />"},
    {"Trio Strings", "<TonwickState insplit=\"0.566929\" intrans=\"0.5\" ininvert=\"0\" "
                     "ksstart=\"0.206897\" mode=\"0\" style=\"0\" expand=\"1\" buffer=\"0.263158\" "
                     "regsplit=\"0.472441\" maxhigh=\"0.8\" maxlow=\"0.4\" lownote=\"0.283465\" "
                     "highnote=\"0.787402\" qroot=\"0\" qscale=\"0\" />"},
    {"Guitar Strummer",
     "<TonwickState insplit=\"0.6220472455024719\" ininvert=\"0.0\" intrans=\"0.6666666865348816\" "
     "ksstart=\"0.2068965584039688\" mode=\"0.0\" style=\"0.800000011920929\" expand=\"1.0\" "
     "buffer=\"0.2631579041481018\" strum=\"0.02500000037252903\" strumdir=\"0.0\" "
     "strumshape=\"0.5\" strumtilt=\"0.4000000059604645\" lock=\"0.0\" strumkeys=\"1.0\" "
     "strumstart=\"0.730434775352478\" strumhold=\"0.0\" regsplit=\"0.4724409580230713\" "
     "maxhigh=\"0.800000011920929\" maxlow=\"0.6000000238418579\" lownote=\"0.1653543263673782\" "
     "highnote=\"0.8503937125205994\" qroot=\"0.0\" qscale=\"0.0\" StateVersion=\"2\" "
     "StyleCount=\"16\"/>"},
    {"Guitar Silent Strum",
     "<TonwickState insplit=\"0.6220472455024719\" ininvert=\"0.0\" intrans=\"0.6666666865348816\" "
     "ksstart=\"0.2068965584039688\" mode=\"0.0\" style=\"0.800000011920929\" expand=\"1.0\" "
     "buffer=\"0.2631579041481018\" strum=\"0.02500000037252903\" strumdir=\"0.0\" "
     "strumshape=\"0.5\" strumtilt=\"0.4000000059604645\" lock=\"0.0\" strumkeys=\"1.0\" "
     "strumstart=\"0.730434775352478\" strumhold=\"1.0\" regsplit=\"0.4724409580230713\" "
     "maxhigh=\"0.800000011920929\" maxlow=\"0.6000000238418579\" lownote=\"0.1653543263673782\" "
     "highnote=\"0.8503937125205994\" qroot=\"0.0\" qscale=\"0.0\" StateVersion=\"2\" "
     "StyleCount=\"16\"/>"},
    {"Fingerpicked Guitar",
     "<TonwickState insplit=\"0.6220472455024719\" ininvert=\"0.0\" intrans=\"0.6666666865348816\" "
     "ksstart=\"0.2068965584039688\" mode=\"0.0\" style=\"0.800000011920929\" expand=\"1.0\" "
     "buffer=\"0.2631579041481018\" strum=\"0.1099999994039536\" strumdir=\"0.0\" "
     "strumshape=\"0.6499999761581421\" strumtilt=\"0.449999988079071\" lock=\"0.0\" "
     "strumkeys=\"1.0\" strumstart=\"0.730434775352478\" strumhold=\"0.0\" "
     "regsplit=\"0.4724409580230713\" maxhigh=\"0.800000011920929\" maxlow=\"0.6000000238418579\" "
     "lownote=\"0.1653543263673782\" highnote=\"0.8503937125205994\" qroot=\"0.0\" qscale=\"0.0\" "
     "StateVersion=\"2\" StyleCount=\"16\"/>"},
    {"Harp Roll",
     "<TonwickState insplit=\"0.6220472455024719\" ininvert=\"0.0\" intrans=\"0.6666666865348816\" "
     "ksstart=\"0.2068965584039688\" mode=\"0.0\" style=\"0.9333333373069763\" expand=\"1.0\" "
     "buffer=\"0.2631579041481018\" strum=\"0.449999988079071\" strumdir=\"0.0\" "
     "strumshape=\"0.699999988079071\" strumtilt=\"0.6000000238418579\" lock=\"0.0\" "
     "strumkeys=\"0.0\" strumstart=\"0.730434775352478\" strumhold=\"0.0\" "
     "regsplit=\"0.4724409580230713\" maxhigh=\"1.0\" maxlow=\"0.6000000238418579\" "
     "lownote=\"0.1653543263673782\" highnote=\"0.8503937125205994\" qroot=\"0.0\" qscale=\"0.0\" "
     "StateVersion=\"2\" StyleCount=\"16\"/>"},
    {"Cinematic Swell",
     "<TonwickState insplit=\"0.6220472455024719\" ininvert=\"0.0\" intrans=\"0.6666666865348816\" "
     "ksstart=\"0.2068965584039688\" mode=\"0.0\" style=\"0.9333333373069763\" expand=\"1.0\" "
     "buffer=\"0.2631579041481018\" strum=\"0.2599999904632568\" strumdir=\"0.0\" "
     "strumshape=\"0.324999988079071\" strumtilt=\"0.800000011920929\" lock=\"0.0\" "
     "strumkeys=\"0.0\" strumstart=\"0.730434775352478\" strumhold=\"0.0\" "
     "regsplit=\"0.4724409580230713\" maxhigh=\"1.0\" maxlow=\"0.800000011920929\" "
     "lownote=\"0.1653543263673782\" highnote=\"0.8503937125205994\" qroot=\"0.0\" qscale=\"0.0\" "
     "StateVersion=\"2\" StyleCount=\"16\"/>"},
    {"Piano Ballad Roll",
     "<TonwickState insplit=\"0.6220472455024719\" ininvert=\"0.0\" intrans=\"0.6666666865348816\" "
     "ksstart=\"0.2068965584039688\" mode=\"0.0\" style=\"0.8666666746139526\" expand=\"1.0\" "
     "buffer=\"0.2631579041481018\" strum=\"0.03999999910593033\" strumdir=\"0.0\" "
     "strumshape=\"0.5\" strumtilt=\"0.449999988079071\" lock=\"0.0\" strumkeys=\"0.0\" "
     "strumstart=\"0.730434775352478\" strumhold=\"0.0\" regsplit=\"0.4724409580230713\" "
     "maxhigh=\"1.0\" maxlow=\"0.6000000238418579\" lownote=\"0.1653543263673782\" "
     "highnote=\"0.8503937125205994\" qroot=\"0.0\" qscale=\"0.0\" StateVersion=\"2\" "
     "StyleCount=\"16\"/>"},
    {"Walking Bass (Lock Top)",
     "<TonwickState insplit=\"0.6220472455024719\" ininvert=\"0.0\" intrans=\"0.6666666865348816\" "
     "ksstart=\"0.2068965584039688\" mode=\"0.0\" style=\"0.0\" expand=\"1.0\" "
     "buffer=\"0.2631579041481018\" strum=\"0.0\" strumdir=\"0.0\" strumshape=\"0.5\" "
     "strumtilt=\"0.5\" lock=\"0.5\" strumkeys=\"0.0\" strumstart=\"0.730434775352478\" "
     "strumhold=\"0.0\" regsplit=\"0.4724409580230713\" maxhigh=\"0.800000011920929\" "
     "maxlow=\"0.800000011920929\" lownote=\"0.1653543263673782\" highnote=\"0.8503937125205994\" "
     "qroot=\"0.0\" qscale=\"0.0\" StateVersion=\"2\" StyleCount=\"16\"/>"},
    {"Pedal Point (Lock Bottom)",
     "<TonwickState insplit=\"0.6220472455024719\" ininvert=\"0.0\" intrans=\"0.6666666865348816\" "
     "ksstart=\"0.2068965584039688\" mode=\"0.0\" style=\"0.2666666805744171\" expand=\"1.0\" "
     "buffer=\"0.2631579041481018\" strum=\"0.0\" strumdir=\"0.0\" strumshape=\"0.5\" "
     "strumtilt=\"0.5\" lock=\"1.0\" strumkeys=\"0.0\" strumstart=\"0.730434775352478\" "
     "strumhold=\"0.0\" regsplit=\"0.4724409580230713\" maxhigh=\"1.0\" "
     "maxlow=\"0.6000000238418579\" lownote=\"0.1653543263673782\" highnote=\"0.8503937125205994\" "
     "qroot=\"0.0\" qscale=\"0.0\" StateVersion=\"2\" StyleCount=\"16\"/>"},
    {"Jazz Drop 2 Comp",
     "<TonwickState insplit=\"0.6220472455024719\" ininvert=\"0.0\" intrans=\"0.6666666865348816\" "
     "ksstart=\"0.2068965584039688\" mode=\"0.0\" style=\"0.4666666686534882\" expand=\"1.0\" "
     "buffer=\"0.2631579041481018\" strum=\"0.01200000010430813\" strumdir=\"0.6666666865348816\" "
     "strumshape=\"0.5\" strumtilt=\"0.5\" lock=\"0.0\" strumkeys=\"0.0\" "
     "strumstart=\"0.730434775352478\" strumhold=\"0.0\" regsplit=\"0.4724409580230713\" "
     "maxhigh=\"0.800000011920929\" maxlow=\"0.6000000238418579\" lownote=\"0.1653543263673782\" "
     "highnote=\"0.8503937125205994\" qroot=\"0.0\" qscale=\"0.0\" StateVersion=\"2\" "
     "StyleCount=\"16\"/>"},
    {"Locked Hands Melody",
     "<TonwickState insplit=\"0.7559055089950562\" ininvert=\"0.0\" intrans=\"0.6666666865348816\" "
     "ksstart=\"0.2068965584039688\" mode=\"0.0\" style=\"1.0\" expand=\"1.0\" "
     "buffer=\"0.2631579041481018\" strum=\"0.0\" strumdir=\"0.0\" strumshape=\"0.5\" "
     "strumtilt=\"0.5\" lock=\"0.0\" strumkeys=\"0.0\" strumstart=\"0.730434775352478\" "
     "strumhold=\"0.0\" regsplit=\"0.4724409580230713\" maxhigh=\"1.0\" "
     "maxlow=\"0.6000000238418579\" lownote=\"0.1653543263673782\" highnote=\"0.8503937125205994\" "
     "qroot=\"0.0\" qscale=\"0.0\" StateVersion=\"2\" StyleCount=\"16\"/>"},
}};

// Judges success by the folder being there afterwards, because create_directories returns false
// for a folder that already exists. A plain file standing at that path gives false.
bool create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return !ec && fs::is_directory(folder, ec);
}

namespace {

// Follows links: a link to a regular file counts, while a dangling link, a folder or an entry
// whose status cannot be read does not.
bool is_a_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Compares ASCII letters only and ignores their case, so "Lead.XML" and "Lead.Xml" both pass. A
// file named just ".xml" has no extension by the rules of std::filesystem::path and is left out.
bool has_xml_extension(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() != 4 || ext[0] != '.') return false;
    for (std::size_t i = 1; i < 4; ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "xml"[i - 1]) return false;
    }
    return true;
}

// The regular .xml files of a folder in its own listing order; unreadable
// entries are skipped, an unreadable folder lists nothing.
std::vector<fs::path> xml_files(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return found;
    // Stepping with an error_code keeps a folder that fails halfway from throwing; the entries
    // found up to then are still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (is_a_regular_file(path) && has_xml_extension(path)) found.push_back(path);
    }
    return found;
}

// Keeps the order of the paths. Names need not be unique: "Lead.xml" and "Lead.XML" in one folder
// both read as "Lead". Invalid UTF-8 is repaired for display, so a name may differ from the bytes
// on disk and has to go back through listed_file to find its file.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const fs::path& p : paths)
        names.push_back(text::valid_utf8(p.stem().string()));
    return names;
}

// Builds a path without looking at the disk. The extension is appended as text rather than set
// with replace_extension, which would turn "Bass 1.2" into "Bass 1.xml" instead of "Bass 1.2.xml".
// The stem check comes first because a leading slash would make operator/ drop the folder
// altogether.
std::optional<fs::path> file_in(const fs::path& folder, std::string_view stem) {
    if (!is_safe_file_stem(stem)) return std::nullopt;
    return folder / (std::string(stem) + ".xml");
}

// The file a folder list shows under `name`: stem + ".xml" itself, else the
// first listed file whose stem reads as the name (an upper-case extension,
// a stem with invalid UTF-8 shown repaired). Only listed entries come back,
// so a name never reaches outside the folder.
std::optional<fs::path> listed_file(const fs::path& folder, std::string_view name) {
    // The exact file wins over the listing, so with both "Lead.xml" and "Lead.XML" present the
    // name "Lead" means the first of them, whatever order the folder lists them in.
    if (auto exact = file_in(folder, name); exact && is_a_regular_file(*exact)) return exact;
    for (const fs::path& path : xml_files(folder))
        if (text::valid_utf8(path.stem().string()) == name) return path;
    return std::nullopt;
}

// The first try carries no number: for "Lead", 1 gives "Lead", 2 gives "Lead (2)" and 3 gives
// "Lead (3)".
std::string numbered_stem(const std::string& stem, unsigned n) {
    return n < 2 ? stem : stem + " (" + std::to_string(n) + ")";
}

// Many numbers taken by entries the listing does not show (folders, dangling
// links) before one is free: something is wrong with the folder.
constexpr unsigned MAX_TAKEN_NAMES = 1000;

// Names sort by their full Unicode lower case, without a language's rules.
using text::lower_case;

// These are the printable characters that Windows refuses in file names, so a cleaned stem can be
// carried between systems. The NUL character is not among them, which is why the functions that
// make unique files still call is_safe_file_stem after cleaning.
bool is_stem_character_to_replace(char c) {
    switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
        return true;
    default:
        return false;
    }
}

} // namespace

// Refuses what could change the folder a joined path points to, and NUL, which would cut the name
// short in a system call. Backslashes, colons and an empty stem pass; sanitize_preset_file_stem is
// what deals with those.
bool is_safe_file_stem(std::string_view stem) {
    if (stem == "." || stem == "..") return false;
    return stem.find('/') == std::string_view::npos && stem.find('\0') == std::string_view::npos;
}

// The repaired copy differs from the bytes exactly when they were not valid UTF-8, so such a file
// counts as unreadable instead of being loaded with altered text.
std::optional<std::string> read_text_file(const fs::path& path, std::size_t limit) {
    std::optional<std::string> bytes = platform::read_file(path, limit);
    if (!bytes || text::valid_utf8(*bytes) != *bytes) return std::nullopt;
    return bytes;
}

// Looks only at whether the text parses and what its root element is called. Attributes are not
// examined, so a TonwickState element without a single parameter still passes.
bool is_state_document(std::string_view text) {
    const auto root_element = Element::parse(text);
    return root_element && root_element->name == "TonwickState";
}

bool write_text_file(const fs::path& path, std::string_view text) {
    return platform::replace_file(path, text);
}

// The other paths are built from root, so root must stay declared ahead of them in the class:
// members are initialised in declaration order, not in the order of this list. Only the preset
// folder is created here, and a failure is ignored because later writes report their own.
Files::Files()
    : root(platform::data_directory()), presets(root / "Presets"),
      default_preset(root / "default.xml"), ui_state(root / "uiState.xml"),
      keyswitch_default(root / "KeyswitchDefault.xml"),
      keyswitch_layouts(root / "Keyswitch Layouts") {
    create_folder(presets);
}

// Writes the whole set without first looking for existing files, so a preset the user saved under
// a factory name is written over. Callers that must spare such files check for them beforehand, as
// initialise_instance does.
bool Files::create_factory_presets() const {
    create_folder(presets);
    // In the loop the write stands before "&& all" on purpose. The other way round, the first
    // failure would short-circuit the rest, and one unwritable file would keep the remaining
    // presets from being tried.
    bool all = true;
    for (const FactoryPreset& preset : FACTORY_PRESETS)
        all = write_text_file(presets / (std::string(preset.name) + ".xml"), preset.text) && all;
    return all;
}

// Works in a fixed order: look at what the preset folder holds, supply factory presets, set the
// marker, then load the saved settings. The scan must come before any writing, since the files
// written here would otherwise count as found. A missing or unreadable settings file is skipped
// and leaves the processor and ui as they were.
void Files::initialise_instance(Processor& processor, UiSettings& ui) const {
    // A folder without a single file (or one that cannot be read) is a new
    // data folder: it gets the whole factory set. So is one that holds
    // nothing but factory presets while the marker is absent: an earlier
    // first start that could not write them all (a full disk).
    bool holds_a_file = false;
    // True once a regular file turns up whose name is not exactly that of a factory preset.
    // "Violins.xml" alone leaves it false; "My Chords.xml", "violins.xml" or even "notes.txt"
    // makes it true.
    bool holds_own_file = false;
    {
        std::error_code ec;
        fs::directory_iterator it(presets, ec);
        // Tests the error code before each step, so an unreadable folder leaves both flags false
        // and is handled like an empty one.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (!is_a_regular_file(it->path())) continue;
            holds_a_file = true;
            const std::string name = it->path().filename().string();
            holds_own_file =
                holds_own_file || std::none_of(FACTORY_PRESETS.begin(), FACTORY_PRESETS.end(),
                                               [&](const FactoryPreset& preset) {
                                                   return name == std::string(preset.name) + ".xml";
                                               });
        }
    }
    // After this first attempt holds_own_file is still false, so the marker step below starts at
    // entry 0 and tries again any preset that is still missing.
    if (!holds_a_file && !create_factory_presets())
        logs::error_log("could not write every factory preset into " + presets.string());

    // The factory presets reach a folder while the marker is absent: a new
    // folder gets every one it lacks, an existing folder the newer set, and
    // a file the user has is never replaced. The marker goes in only once
    // they are all there, so a start that runs out of room is finished by a
    // later one.
    std::error_code ec;
    const fs::path marker = presets_installed_marker();
    // Asks about the entry itself, not what it points to, so a dangling link under the marker's
    // name counts as present. A status that cannot be read counts as absent, and the presets are
    // then checked again.
    if (!fs::exists(fs::symlink_status(marker, ec))) {
        // A folder with the user's own files starts at the newer presets, so an older factory
        // preset the user deleted does not come back. For example, "My Chords.xml" without a
        // marker gets only entries from FIRST_NEWER_FACTORY_PRESET on, while a folder holding just
        // "Violins.xml" gets every missing one.
        const std::size_t first = holds_own_file ? FIRST_NEWER_FACTORY_PRESET : 0;
        bool complete = true;
        for (std::size_t i = first; i < FACTORY_PRESETS.size(); ++i) {
            const fs::path path = presets / (std::string(FACTORY_PRESETS[i].name) + ".xml");
            std::error_code exists_ec;
            // Any entry under the name is left alone, a folder or a dangling link included. It
            // also counts as supplied, so it does not hold back the marker.
            if (fs::exists(fs::symlink_status(path, exists_ec))) continue;
            if (!write_text_file(path, FACTORY_PRESETS[i].text)) {
                logs::error_log("could not write the factory preset " + path.string());
                complete = false;
            }
        }
        // If the marker itself cannot be written, the next start merely goes through the presets
        // again and skips those already there.
        if (complete && !write_text_file(marker, PRESETS_INSTALLED_MARKER_TEXT))
            logs::error_log("could not write " + marker.string());
    }

    // The order decides which file wins. The default preset is applied to both processor and ui,
    // then uiState.xml is applied to the same ui, and the keyswitch default comes last on the same
    // processor. Where two files set the same thing, the later one stands.
    if (auto text = read_text_file(default_preset))
        state::load_xml_preset_state(processor, ui, *text);
    if (auto text = read_text_file(ui_state)) state::load_ui_state_xml(ui, *text);
    if (auto text = read_text_file(keyswitch_default))
        state::load_keyswitch_layout_xml(processor, *text);
}

// Names come in the folder's listing order, unsorted, unlike keyswitch_layout_list.
std::vector<std::string> Files::preset_list() const {
    return names_of(xml_files(presets));
}

// Says where a preset of this name would be, whether or not it exists. Nothing comes back when the
// name cannot be a file stem, such as "a/b".
std::optional<fs::path> Files::preset_path(std::string_view name) const {
    return file_in(presets, name);
}

std::optional<fs::path> Files::preset_file(std::string_view name) const {
    return listed_file(presets, name);
}

// Saving under a name the list shows goes to the file behind that name. With "Lead.XML" in the
// folder, saving "Lead" writes to it instead of adding "Lead.xml", which would put "Lead" in the
// list twice.
std::optional<fs::path> Files::preset_save_path(std::string_view name) const {
    if (auto listed = preset_file(name)) return listed;
    return preset_path(name);
}

// A missing file, one that read_text_file turns down and a document with another root all give the
// same empty answer, so the caller cannot tell them apart.
std::optional<std::string> Files::read_preset(std::string_view name) const {
    const auto path = preset_file(name);
    if (!path) return std::nullopt;
    auto text = read_text_file(*path, MAX_PRESET_SIZE);
    if (!text || !is_state_document(*text)) return std::nullopt;
    return text;
}

bool Files::delete_preset(std::string_view name) const {
    const auto path = preset_file(name);
    if (!path) return false;
    std::error_code ec;
    // A read-only preset is still the user's to delete. Only the owner gains
    // write permission, and never through a link to a file elsewhere.
    if (fs::is_regular_file(fs::symlink_status(*path, ec)))
        fs::permissions(*path, fs::perms::owner_write, fs::perm_options::add, ec);
    // The permission change above is best effort: its error is overwritten here, and only the
    // removal decides the answer. For a link, remove takes away the link and leaves its target.
    return fs::remove(*path, ec) && !ec;
}

// Removes the listed .xml files, factory and user presets alike; other files and subfolders stay.
// It stops at the first file that cannot be removed, so a false answer may leave the folder partly
// emptied.
bool Files::remove_presets() const {
    if (!create_folder(presets)) return false;
    for (const fs::path& path : xml_files(presets)) {
        std::error_code ec;
        if (!fs::remove(path, ec) || ec) {
            // A file that went away between the listing and the removal is no failure: what counts
            // is whether an entry is still there.
            std::error_code exists_ec;
            if (fs::exists(fs::symlink_status(path, exists_ec))) return false;
        }
    }
    return true;
}

// Uses set_plain because the defaults in PARAM_SPECS are plain values, unlike the normalised
// numbers in the factory preset texts. The same index has to mean the same parameter in both
// tables.
void reset_parameters(Processor& processor) {
    for (std::size_t i = 0; i < PARAM_COUNT; ++i)
        processor.params.set_plain(i, PARAM_SPECS[i].default_value);
}

// Returns the state as text after the reset, so the defaults are what it describes. Only the
// parameters are reset here; ui is just handed on to the serialiser, and nothing is written to
// disk.
std::string Files::reset_controls(Processor& processor, UiSettings& ui) const {
    reset_parameters(processor);
    return state::get_xml_preset_state(processor, ui);
}

bool Files::write_ui_state(std::string_view text) const {
    return write_text_file(ui_state, text);
}

// Takes the text to store as the new default preset. The factory presets are still written when
// that first write fails, so as much as possible of the reset is done before false is returned.
bool Files::finish_factory_reset(std::string_view text) const {
    // A default preset that was not written would bring the old settings
    // back into the next instance: that is a failed reset too.
    const bool default_written = write_text_file(default_preset, text);
    // The result is not used because the loop below asks the disk instead: a factory preset that
    // could not be rewritten but is still present does not fail the reset.
    create_factory_presets();
    for (const FactoryPreset& preset : FACTORY_PRESETS)
        if (!is_a_regular_file(presets / (std::string(preset.name) + ".xml"))) return false;
    return default_written;
}

// Sorted without regard to case: "Zither", "alto" and "Bass" come out as "alto", "Bass", "Zither".
// The sort is stable, so names that differ only in case keep the order in which the folder listed
// them.
std::vector<std::string> Files::keyswitch_layout_list() const {
    std::vector<std::string> names = names_of(xml_files(keyswitch_layouts));
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    // Moving n in the same call is harmless: std::move only casts, and the lower-case key is
    // complete before the pair takes the name over.
    for (std::string& n : names)
        keyed.emplace_back(lower_case(n), std::move(n));
    // std::string compares bytes as unsigned char: UTF-8 byte order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    names.clear();
    for (auto& k : keyed)
        names.push_back(std::move(k.second));
    return names;
}

// Cleans the name first, so "Live: A" leads to "Live_ A.xml". This can still give nothing, since a
// name such as ".." passes through cleaning unchanged and is refused by file_in.
std::optional<fs::path> Files::keyswitch_layout_path(std::string_view name) const {
    return file_in(keyswitch_layouts, sanitize_preset_file_stem(name));
}

// Tries the name as given before the cleaned one, so a file put into the folder by hand under an
// unusual name can still be found. If "Live: A" is not listed, "Live_ A" is tried next.
std::optional<fs::path> Files::keyswitch_layout_file(std::string_view name) const {
    if (auto listed = listed_file(keyswitch_layouts, name)) return listed;
    // Saved layouts carry the cleaned name; a name cleaning leaves as it is
    // was looked for already.
    const std::string clean = sanitize_preset_file_stem(name);
    if (clean == name) return std::nullopt;
    return listed_file(keyswitch_layouts, clean);
}

// Overwrites the layout already found under the name, in its raw or cleaned form, and falls back
// to a new cleaned path only when there is none.
std::optional<fs::path> Files::keyswitch_layout_save_path(std::string_view name) const {
    if (auto listed = keyswitch_layout_file(name)) return listed;
    return keyswitch_layout_path(name);
}

bool Files::delete_keyswitch_layout(std::string_view name) const {
    // Only a listed layout: a folder that happens to carry the name is none.
    const auto path = keyswitch_layout_file(name);
    if (!path) return false;
    std::error_code ec;
    return fs::remove(*path, ec) && !ec;
}

// Repairs, trims, replaces and then shortens, in that order, so the limits apply to the text that
// ends up in the name. "  Big/Low  " becomes "Big_Low", and a name of nothing but white space
// becomes IMPORTED_PRESET_STEM. A name of "." or ".." is not changed.
std::string sanitize_preset_file_stem(std::string_view name) {
    const std::string whole = text::valid_utf8(name);
    std::string stem(text::trim_white_space(whole));
    // The nine characters are ASCII and '_' is no white space, so replacing
    // them byte by byte leaves the ends trimmed.
    for (char& c : stem)
        if (is_stem_character_to_replace(c)) c = '_';
    if (stem.empty()) return std::string(IMPORTED_PRESET_STEM);

    // Here end is a byte offset and always lies on a character boundary. The loop stops at
    // whichever limit comes first, characters or bytes, and never cuts through a character: with
    // one byte left under MAX_STEM_BYTES, a two-byte "é" is dropped whole. The repair at the top
    // matters here, because decode_at then steps through valid text.
    std::size_t end = 0;
    for (std::size_t characters = 0; end < stem.size() && characters < MAX_STEM_CHARACTERS;
         ++characters) {
        const std::size_t length = text::decode_at(stem, end).length;
        if (end + length > MAX_STEM_BYTES) break;
        end += length;
    }
    stem.resize(end);
    return stem;
}

// Only proposes a path and creates nothing, so another program may take the name before the caller
// writes. It compares with the names as shown, so "Lead.XML" also occupies "Lead".
std::optional<fs::path> make_unique_preset_file(const fs::path& folder, std::string_view name) {
    const std::string stem = sanitize_preset_file_stem(name);
    if (!is_safe_file_stem(stem)) return std::nullopt;
    const std::vector<std::string> taken = names_of(xml_files(folder));
    // Ends without an upper bound because the listing is finite: with "Lead" and "Lead (2)" taken,
    // the third try returns "Lead (3).xml".
    for (unsigned n = 1;; ++n) {
        std::string candidate = numbered_stem(stem, n);
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end())
            return folder / (candidate + ".xml");
    }
}

// Chooses the name and creates the file in one go, so an entry the listing did not show leads to
// the next number rather than to an overwrite. The answer is the path actually created.
std::optional<fs::path> create_unique_preset_file(const fs::path& folder, std::string_view name,
                                                  std::string_view text) {
    const std::string stem = sanitize_preset_file_stem(name);
    if (!is_safe_file_stem(stem)) return std::nullopt;
    const std::vector<std::string> listed = names_of(xml_files(folder));
    // Counts only the names that creating the file found taken. Numbers skipped because the
    // listing shows them are free, so a folder with more than MAX_TAKEN_NAMES numbered copies
    // still gets its next one.
    unsigned refused = 0;
    for (unsigned n = 1; refused < MAX_TAKEN_NAMES; ++n) {
        const std::string candidate = numbered_stem(stem, n);
        if (std::find(listed.begin(), listed.end(), candidate) != listed.end()) continue;
        const fs::path path = folder / (candidate + ".xml");
        // Only a taken name is worth another number. Any other failure, such as a full disk, would
        // meet the next name as well, so it ends the search at once.
        switch (platform::create_new_file(path, text)) {
        case platform::Created::yes:
            return path;
        case platform::Created::taken:
            ++refused;
            break;
        case platform::Created::failed:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace files
