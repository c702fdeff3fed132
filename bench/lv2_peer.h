#pragma once
// An LV2 MIDI plug-in hosted with lilv for the peer benchmark: one instance
// with a MIDI atom input and output, its control inputs at their defaults
// unless set by symbol, and the blocks of a Tonwick scenario turned into
// atom sequences of the same MIDI events at the same frames.

#include "clap_host.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace peer {

// URIs mapped to numbers for the plug-ins; one map for the process.
class UridMap {
  public:
    UridMap();
    UridMap(const UridMap&) = delete;
    UridMap& operator=(const UridMap&) = delete;

    LV2_URID map(const char* uri);
    const LV2_Feature* feature() const { return &feature_; }

  private:
    std::map<std::string, LV2_URID> ids_;
    LV2_URID_Map map_{};
    LV2_Feature feature_{};
};

// An atom sequence in a buffer of its own, 8-byte aligned.
class Sequence {
  public:
    explicit Sequence(std::size_t bytes = 64 * 1024);

    LV2_Atom_Sequence* get() { return reinterpret_cast<LV2_Atom_Sequence*>(words_.data()); }
    const LV2_Atom_Sequence* get() const {
        return reinterpret_cast<const LV2_Atom_Sequence*>(words_.data());
    }
    // Room for events after the sequence's header.
    std::uint32_t capacity() const;

    // An empty sequence of `sequence_type`, in frames.
    void clear(LV2_URID sequence_type);
    // Room handed to a plug-in for its output: the atom's size is the
    // buffer's body size, as LV2 asks of a host.
    void offer(LV2_URID chunk_type);
    // Appends a MIDI event; false when it does not fit.
    bool append_midi(std::int64_t frame, LV2_URID midi_type, const std::uint8_t* bytes,
                     std::uint32_t size);
    // Appends a copy of `from`'s events; false when they do not fit.
    bool append_all(const LV2_Atom_Sequence& from);
    std::size_t event_count() const;

  private:
    std::vector<std::uint64_t> words_;
};

// The lilv world with every installed bundle loaded.
class World {
  public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The plug-in of `uri`; throws std::runtime_error naming the URI when it
    // is not installed.
    const LilvPlugin* plugin(const std::string& uri) const;
    LilvWorld* get() const { return world_; }
    UridMap& urids() { return urids_; }

  private:
    LilvWorld* world_ = nullptr;
    UridMap urids_;
};

// One instance at `rate`, activated, its ports connected: the MIDI atom input
// and output, control inputs at their defaults with `controls` (by symbol)
// over them, control outputs to a sink. Throws std::runtime_error when the
// plug-in has ports of another kind, a control named in `controls` is
// missing, or it cannot be instantiated.
class Instance {
  public:
    Instance(World& world, const std::string& uri, double rate,
             const std::map<std::string, float>& controls);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // One run of `frames` over `in`; what the plug-in wrote stays in out().
    void run(const Sequence& in, std::uint32_t frames);
    // The baseline: the same events copied from `in` to the output buffer.
    void copy(const Sequence& in);
    const Sequence& out() const { return out_; }

    // The MIDI events of a block of host events (CLAP MIDI events; other
    // events, such as parameter values, are the host's settings and have no
    // counterpart here) as an atom sequence.
    Sequence midi_of(const host::InputEvents& in) const;

  private:
    LilvInstance* instance_ = nullptr;
    Sequence out_;
    std::vector<float> controls_;
    LV2_URID sequence_type_ = 0, chunk_type_ = 0, midi_type_ = 0;
    std::uint32_t in_port_ = 0;
};

} // namespace peer
