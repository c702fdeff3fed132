/*
 * Hosts one LV2 plug-in through lilv and feeds it MIDI as atom sequences. A World holds the loaded
 * bundles and the URID map, and has to outlive the Instances built from it. An Instance connects
 * its output and controls once, to buffers it owns, and activates last. From then on midi_of turns
 * host events into a Sequence, run plays it, and out() keeps the result until the next run or
 * copy.
 */
#include "lv2_peer.h"

#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>

#include <cstring>
#include <stdexcept>

namespace peer {

// ---- URIDs -----------------------------------------------------------------------

UridMap::UridMap() {
    // The callback finds its object through this pointer and feature_ points at map_, so a UridMap
    // has to stay at one address.
    map_.handle = this;
    map_.map = [](LV2_URID_Map_Handle handle, const char* uri) {
        return static_cast<UridMap*>(handle)->map(uri);
    };
    feature_.URI = LV2_URID__map;
    feature_.data = &map_;
}

LV2_URID UridMap::map(const char* uri) {
    // Ids start at 1 because LV2 reserves 0 for failure. The size is read before the insertion:
    // the first URI gets 0 + 1, the second 1 + 1. A known URI keeps its id.
    auto [it, added] = ids_.try_emplace(uri, static_cast<LV2_URID>(ids_.size() + 1));
    return it->second;
}

// ---- Sequences ---------------------------------------------------------------------

Sequence::Sequence(std::size_t bytes) : words_((bytes + 7) / 8, 0) {}

// Counts what follows the 8-byte atom header, the sequence body's own 8 bytes included, just as
// atom.size does. The default buffer gives 65536 - 8 = 65528.
std::uint32_t Sequence::capacity() const {
    return static_cast<std::uint32_t>(words_.size() * 8 - sizeof(LV2_Atom));
}

void Sequence::clear(LV2_URID sequence_type) {
    LV2_Atom_Sequence* seq = get();
    seq->atom.type = sequence_type;
    seq->body.unit = 0; // frames
    seq->body.pad = 0;
    // Sets atom.size to 8, the body header alone. Appending finds its write position from that
    // size, so a stale one would put events in the wrong place.
    lv2_atom_sequence_clear(seq);
}

void Sequence::offer(LV2_URID chunk_type) {
    get()->atom.type = chunk_type;
    get()->atom.size = capacity();
}

bool Sequence::append_midi(std::int64_t frame, LV2_URID midi_type, const std::uint8_t* bytes,
                           std::uint32_t size) {
    // The append copies header and data as one stretch, so the data must lie right behind the
    // event. A 3-byte message copies 16 + 3 = 19 bytes and grows the sequence by 24, padded to a
    // multiple of 8.
    struct {
        LV2_Atom_Event event;
        std::uint8_t data[8];
    } midi{};
    if (size > sizeof midi.data) return false;
    midi.event.time.frames = frame;
    midi.event.body.type = midi_type;
    midi.event.body.size = size;
    std::memcpy(midi.data, bytes, size);
    return lv2_atom_sequence_append_event(get(), capacity(), &midi.event) != nullptr;
}

bool Sequence::append_all(const LV2_Atom_Sequence& from) {
    // Events appended before a failure stay. `from` must be another sequence, since the loop's end
    // moves with the size of the one it walks.
    LV2_ATOM_SEQUENCE_FOREACH(&from, ev)
    if (lv2_atom_sequence_append_event(get(), capacity(), ev) == nullptr) return false;
    return true;
}

std::size_t Sequence::event_count() const {
    std::size_t n = 0;
    LV2_ATOM_SEQUENCE_FOREACH(get(), ev)
    ++n;
    return n;
}

// ---- World -----------------------------------------------------------------------

World::World() : world_(lilv_world_new()) {
    if (world_ == nullptr) throw std::runtime_error("lilv: no world");
    lilv_world_load_all(world_);
}

World::~World() {
    lilv_world_free(world_);
}

const LilvPlugin* World::plugin(const std::string& uri) const {
    LilvNode* node = lilv_new_uri(world_, uri.c_str());
    const LilvPlugin* found = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node);
    // The node is only the lookup key; freeing it before the check covers the throwing path too.
    lilv_node_free(node);
    if (found == nullptr)
        throw std::runtime_error("the LV2 plug-in " + uri + " is not installed (x42-plugins)");
    return found;
}

// ---- Instance ----------------------------------------------------------------------

namespace {

// A lilv node that frees itself.
struct Node {
    LilvNode* node;
    explicit Node(LilvNode* n) : node(n) {}
    ~Node() { lilv_node_free(node); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
};

} // namespace

Instance::Instance(World& world, const std::string& uri, double rate,
                   const std::map<std::string, float>& controls) {
    LilvWorld* w = world.get();
    const LilvPlugin* plugin = world.plugin(uri);
    UridMap& urids = world.urids();
    sequence_type_ = urids.map(LV2_ATOM__Sequence);
    chunk_type_ = urids.map(LV2_ATOM__Chunk);
    midi_type_ = urids.map(LV2_MIDI__MidiEvent);

    const Node input(lilv_new_uri(w, LV2_CORE__InputPort));
    const Node output(lilv_new_uri(w, LV2_CORE__OutputPort));
    const Node control(lilv_new_uri(w, LV2_CORE__ControlPort));
    const Node atom(lilv_new_uri(w, LV2_ATOM__AtomPort));

    const std::uint32_t ports = lilv_plugin_get_num_ports(plugin);
    // The plug-in keeps pointers into this vector, so it must not be resized once ports are
    // connected.
    controls_.assign(ports, 0.0f);
    std::vector<float> defaults(ports, 0.0f);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());

    const LV2_Feature* features[] = {world.urids().feature(), nullptr};
    instance_ = lilv_plugin_instantiate(plugin, rate, features);
    if (instance_ == nullptr) throw std::runtime_error("lilv: " + uri + " was not instantiated");

    std::size_t controls_found = 0;
    bool has_in = false, has_out = false;
    for (std::uint32_t i = 0; i < ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        const bool is_input = lilv_port_is_a(plugin, port, input.node);
        if (lilv_port_is_a(plugin, port, control.node)) {
            controls_[i] = defaults[i];
            if (auto it = controls.find(symbol); it != controls.end() && is_input) {
                controls_[i] = it->second;
                ++controls_found;
            }
            lilv_instance_connect_port(instance_, i, &controls_[i]);
        } else if (lilv_port_is_a(plugin, port, atom.node) && is_input && !has_in) {
            // Only the index is kept, as run connects a different sequence for each block. A
            // second atom input falls through to the throw below.
            in_port_ = i;
            has_in = true;
        } else if (lilv_port_is_a(plugin, port, atom.node) &&
                   lilv_port_is_a(plugin, port, output.node) && !has_out) {
            lilv_instance_connect_port(instance_, i, out_.get());
            has_out = true;
        } else {
            throw std::runtime_error(uri + ": port " + symbol + " is of a kind not hosted here");
        }
    }
    if (!has_in || !has_out) throw std::runtime_error(uri + ": no MIDI atom input and output");
    // Only control inputs were counted, so a misspelt symbol or the name of a control output
    // leaves the count short: nine settings need nine matches.
    if (controls_found != controls.size())
        throw std::runtime_error(uri + ": a control to set is not among its input controls");
    out_.clear(sequence_type_);
    lilv_instance_activate(instance_);
}

Instance::~Instance() {
    lilv_instance_deactivate(instance_);
    lilv_instance_free(instance_);
}

void Instance::run(const Sequence& in, std::uint32_t frames) {
    // The plug-in reads its input only; LV2 hands ports over as plain pointers.
    lilv_instance_connect_port(instance_, in_port_, const_cast<LV2_Atom_Sequence*>(in.get()));
    // The plug-in replaces this size with that of its own output, so the full room has to be
    // offered again before each run.
    out_.offer(chunk_type_);
    lilv_instance_run(instance_, frames);
}

void Instance::copy(const Sequence& in) {
    // Clearing comes first, so `in` must not be this instance's own out().
    out_.clear(sequence_type_);
    out_.append_all(*in.get());
}

Sequence Instance::midi_of(const host::InputEvents& in) const {
    Sequence seq;
    seq.clear(sequence_type_);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const clap_event_header_t& h = in[i].header;
        if (h.space_id != CLAP_CORE_EVENT_SPACE_ID || h.type != CLAP_EVENT_MIDI) continue;
        const clap_event_midi_t midi = in[i].as<clap_event_midi_t>();
        // The event's time within the block becomes its frame. At 24 bytes each, (65528 - 8) / 24
        // = 2730 messages fit in a block.
        if (!seq.append_midi(h.time, midi_type_, midi.data, 3))
            throw std::runtime_error("a block's MIDI does not fit an atom sequence");
    }
    return seq;
}

} // namespace peer
