/*
 * Declares the plain structs and function-pointer tables through which a host and a plug-in talk
 * without sharing C++ types. A host starts at clap_plugin_entry, gets a factory from it, and has
 * the factory create a clap_plugin bound to its clap_host. Each side then finds optional features
 * by passing a string id to the other's get_extension and casting the result to the matching
 * table. During process, events arrive through in_events and leave through out_events, each
 * starting with a clap_event_header that tells which struct it is. Field order and width are the
 * contract, and the checks at the end compile in C++ only.
 */
#pragma once
// The part of the CLAP 1.2.2 C interface that Tonwick uses, both directions:
// what a plug-in hands to a host and what a host hands to a plug-in (the
// standalone application is a host of its own plug-in, and the tests drive
// the built library as a host does). Every structure is pinned below to the
// sizes and offsets of the published x86-64 ABI, so a layout mistake fails
// the build instead of corrupting a host's memory.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#else
#include <stdbool.h>
#endif

// Keeps a symbol visible to the host's loader even when the library is built with hidden
// visibility by default. The syntax is that of GCC and Clang.
#define CLAP_EXPORT __attribute__((visibility("default")))

#define CLAP_VERSION_MAJOR 1
#define CLAP_VERSION_MINOR 2
#define CLAP_VERSION_REVISION 2

// These lengths are part of the binary layout because the arrays lie inline. In clap_param_info
// the name starts at 16, module at 16 + 256 = 272 and min_value at 272 + 1024 = 1296; another
// length would move what follows.
#define CLAP_NAME_SIZE 256
#define CLAP_PATH_SIZE 1024

typedef uint32_t clap_id;
// All bits set, so 0 remains an ordinary id and cannot serve as a marker for none.
#define CLAP_INVALID_ID UINT32_MAX

// Twelve bytes, so a struct that continues with a pointer gets 4 bytes of padding after it: id in
// clap_plugin_descriptor lies at 16, not 12.
typedef struct clap_version {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
} clap_version_t;

// Fixed point musical and clock positions of the transport.
typedef int64_t clap_beattime;
// CLAP keeps 31 fractional bits in both position types, so one beat or second is 2147483648 and
// 1.5 beats are 3221225472. Divide by that factor before mixing them with doubles.
typedef int64_t clap_sectime;

// ---------------------------------------------------------------------------
// Events

typedef struct clap_event_header {
    // Lets a reader copy or skip an event whose type it does not know. A sender must set it to the
    // full struct, 40 for a clap_event_note, not to the 16 bytes of the header.
    uint32_t size;     // size of the whole event, header included
    // Counted from the start of the current block, so it is below frames_count during process and
    // means nothing once the block is over.
    uint32_t time;     // sample offset within the block
    // To be checked before type: type numbers are defined per space, so the same number in another
    // space is a different event.
    uint16_t space_id; // CLAP_CORE_EVENT_SPACE_ID for the events below
    uint16_t type;
    uint32_t flags;
} clap_event_header_t;

#define CLAP_CORE_EVENT_SPACE_ID 0

enum {
    CLAP_EVENT_IS_LIVE = 1 << 0,
    CLAP_EVENT_DONT_RECORD = 1 << 1,
};

// The numbers are fixed by CLAP and must not be renumbered. NOTE_ON, NOTE_OFF, NOTE_CHOKE and
// NOTE_END share clap_event_note. NOTE_EXPRESSION, PARAM_MOD, MIDI_SYSEX and MIDI2 have no struct
// in this header, so they can be told apart here but not decoded.
enum {
    CLAP_EVENT_NOTE_ON = 0,
    CLAP_EVENT_NOTE_OFF = 1,
    CLAP_EVENT_NOTE_CHOKE = 2,
    CLAP_EVENT_NOTE_END = 3,
    CLAP_EVENT_NOTE_EXPRESSION = 4,
    CLAP_EVENT_PARAM_VALUE = 5,
    CLAP_EVENT_PARAM_MOD = 6,
    CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
    CLAP_EVENT_PARAM_GESTURE_END = 8,
    CLAP_EVENT_TRANSPORT = 9,
    CLAP_EVENT_MIDI = 10,
    CLAP_EVENT_MIDI_SYSEX = 11,
    CLAP_EVENT_MIDI2 = 12,
};

// The key ends at byte 26 and the double needs 8-byte alignment, so velocity starts at 32 and the
// event takes 40 bytes.
typedef struct clap_event_note {
    clap_event_header_t header;
    int32_t note_id;    // -1 when unspecified
    int16_t port_index; // -1 as a wildcard
    int16_t channel;    // 0..15, -1 as a wildcard
    int16_t key;        // 0..127, -1 as a wildcard
    double velocity;    // 0..1
} clap_event_note_t;

typedef struct clap_event_param_value {
    clap_event_header_t header;
    clap_id param_id;
    // The pointer the plug-in gave in clap_param_info, handed back to spare it a lookup. CLAP lets
    // a host leave it null, so param_id alone must be enough to find the parameter.
    void* cookie;
    // Together with port, channel and key this narrows the change to certain notes; -1 is a
    // wildcard, and all four at -1 address the parameter as a whole.
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double value;
} clap_event_param_value_t;

// Carries no value. A begin and an end event of the same param_id bracket the value changes of one
// user action, such as a knob drag.
typedef struct clap_event_param_gesture {
    clap_event_header_t header;
    clap_id param_id;
} clap_event_param_gesture_t;

// The HAS_ bits tell which fields of clap_event_transport hold data: tempo, for one, may be read
// only when HAS_TEMPO is set.
enum {
    CLAP_TRANSPORT_HAS_TEMPO = 1 << 0,
    CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1 << 1,
    CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1 << 2,
    CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1 << 3,
    CLAP_TRANSPORT_IS_PLAYING = 1 << 4,
    CLAP_TRANSPORT_IS_RECORDING = 1 << 5,
    CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1 << 6,
    CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1 << 7,
};

typedef struct clap_event_transport {
    clap_event_header_t header;
    // The transport bits live here, at offset 16; header.flags holds the general event flags such
    // as CLAP_EVENT_IS_LIVE. Testing the wrong one compiles without complaint.
    uint32_t flags;
    clap_beattime song_pos_beats;
    clap_sectime song_pos_seconds;
    double tempo; // beats per minute
    // Tempo change per sample, in force until the next transport event.
    double tempo_inc;
    clap_beattime loop_start_beats;
    clap_beattime loop_end_beats;
    clap_sectime loop_start_seconds;
    clap_sectime loop_end_seconds;
    clap_beattime bar_start;
    int32_t bar_number;
    uint16_t tsig_num;
    uint16_t tsig_denom;
} clap_event_transport_t;

typedef struct clap_event_midi {
    clap_event_header_t header;
    uint16_t port_index;
    // One raw short MIDI message, status byte first. Messages with fewer bytes, such as a program
    // change, leave the rest without meaning; sysex does not fit and has its own event type.
    uint8_t data[3];
} clap_event_midi_t;

// The list passes itself to its functions so that they can reach ctx. Valid indices run from 0 to
// size - 1, in time order, and the returned events belong to the list: the reader neither frees
// them nor keeps them beyond the call.
typedef struct clap_input_events {
    void* ctx;
    uint32_t (*size)(const struct clap_input_events* list);
    const clap_event_header_t* (*get)(const struct clap_input_events* list, uint32_t index);
} clap_input_events_t;

// A false from try_push means the event was not taken, so the sender cannot count on the host
// having seen it.
typedef struct clap_output_events {
    void* ctx;
    // The host copies the event; events must be pushed in time order.
    bool (*try_push)(const struct clap_output_events* list, const clap_event_header_t* event);
} clap_output_events_t;

// ---------------------------------------------------------------------------
// Processing

typedef struct clap_audio_buffer {
    // One of data32 and data64 is set, depending on the sample size in use. It points to
    // channel_count pointers, each to frames_count samples.
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    // Bit n says that channel n holds one value throughout the block; a stereo buffer silent on
    // both sides may carry 3. It is a hint: the samples must be written all the same.
    uint64_t constant_mask;
} clap_audio_buffer_t;

typedef int32_t clap_process_status;
// Zero is the failure here, against the usual C habit. SLEEP lets the host stop calling process
// until a new event or a change at the audio input, so a voice still sounding must not answer it.
enum {
    CLAP_PROCESS_ERROR = 0,
    CLAP_PROCESS_CONTINUE = 1,
    CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
    CLAP_PROCESS_TAIL = 3,
    CLAP_PROCESS_SLEEP = 4,
};

typedef struct clap_process {
    // A sample counter that keeps running across blocks, or -1 when the host has none. It is not
    // the song position, which comes with transport.
    int64_t steady_time;
    uint32_t frames_count;
    const clap_event_transport_t* transport; // NULL when the host has no transport
    const clap_audio_buffer_t* audio_inputs;
    clap_audio_buffer_t* audio_outputs;
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const clap_input_events_t* in_events;
    const clap_output_events_t* out_events;
} clap_process_t;

// ---------------------------------------------------------------------------
// Host, plug-in, factory and entry

typedef struct clap_host {
    clap_version_t clap_version;
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    // The id decides which table the untyped pointer must be cast to; null means the host lacks
    // that extension.
    const void* (*get_extension)(const struct clap_host* host, const char* extension_id);
    void (*request_restart)(const struct clap_host* host);
    void (*request_process)(const struct clap_host* host);
    // May be called from any thread; the host later calls the plug-in's on_main_thread. This is
    // how work met on another thread reaches the main one, as close_editor does.
    void (*request_callback)(const struct clap_host* host);
} clap_host_t;

typedef struct clap_plugin_descriptor {
    clap_version_t clap_version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    const char* const* features; // NULL-terminated
} clap_plugin_descriptor_t;

// The host calls init once before anything else, then activate, start_processing, process for each
// block, stop_processing and deactivate, and destroy last. Activation may repeat with other
// settings in between.
typedef struct clap_plugin {
    const clap_plugin_descriptor_t* desc;
    // The plug-in's own pointer. The callbacks receive only the clap_plugin, so this is how they
    // get back to their object.
    void* plugin_data;
    bool (*init)(const struct clap_plugin* plugin);
    void (*destroy)(const struct clap_plugin* plugin);
    // The sample rate and both block limits hold until deactivate, so buffers sized for
    // max_frames_count here need no allocation in process.
    bool (*activate)(const struct clap_plugin* plugin, double sample_rate,
                     uint32_t min_frames_count, uint32_t max_frames_count);
    void (*deactivate)(const struct clap_plugin* plugin);
    bool (*start_processing)(const struct clap_plugin* plugin);
    void (*stop_processing)(const struct clap_plugin* plugin);
    void (*reset)(const struct clap_plugin* plugin);
    clap_process_status (*process)(const struct clap_plugin* plugin, const clap_process_t* process);
    const void* (*get_extension)(const struct clap_plugin* plugin, const char* id);
    void (*on_main_thread)(const struct clap_plugin* plugin);
} clap_plugin_t;

#define CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"

typedef struct clap_plugin_factory {
    uint32_t (*get_plugin_count)(const struct clap_plugin_factory* factory);
    const clap_plugin_descriptor_t* (*get_plugin_descriptor)(
        const struct clap_plugin_factory* factory, uint32_t index);
    // Returns null when it cannot create the plug-in, for instance for an unknown id. The host's
    // callbacks may not be used yet at this point; that has to wait for the plug-in's init.
    const clap_plugin_t* (*create_plugin)(const struct clap_plugin_factory* factory,
                                          const clap_host_t* host, const char* plugin_id);
} clap_plugin_factory_t;

// The library exports one of these under the symbol clap_entry. Its init must succeed before
// get_factory is called, and deinit comes last.
typedef struct clap_plugin_entry {
    clap_version_t clap_version;
    bool (*init)(const char* plugin_path);
    void (*deinit)(void);
    const void* (*get_factory)(const char* factory_id);
} clap_plugin_entry_t;

// ---------------------------------------------------------------------------
// Extensions: parameters

#define CLAP_EXT_PARAMS "clap.params"

enum {
    CLAP_PARAM_IS_STEPPED = 1 << 0,
    CLAP_PARAM_IS_PERIODIC = 1 << 1,
    CLAP_PARAM_IS_HIDDEN = 1 << 2,
    CLAP_PARAM_IS_READONLY = 1 << 3,
    CLAP_PARAM_IS_BYPASS = 1 << 4,
    CLAP_PARAM_IS_AUTOMATABLE = 1 << 5,
};
typedef uint32_t clap_param_info_flags;

typedef struct clap_param_info {
    clap_id id;
    clap_param_info_flags flags;
    void* cookie;
    char name[CLAP_NAME_SIZE];
    char module[CLAP_PATH_SIZE];
    double min_value;
    double max_value;
    double default_value;
} clap_param_info_t;

typedef struct clap_plugin_params {
    uint32_t (*count)(const clap_plugin_t* plugin);
    // Takes an index from 0 to count - 1, while the value functions below take the id reported in
    // param_info. Both are uint32_t, so mixing them up compiles.
    bool (*get_info)(const clap_plugin_t* plugin, uint32_t param_index,
                     clap_param_info_t* param_info);
    bool (*get_value)(const clap_plugin_t* plugin, clap_id param_id, double* out_value);
    // The text must fit out_buffer_capacity bytes with its NUL included.
    bool (*value_to_text)(const clap_plugin_t* plugin, clap_id param_id, double value,
                          char* out_buffer, uint32_t out_buffer_capacity);
    bool (*text_to_value)(const clap_plugin_t* plugin, clap_id param_id,
                          const char* param_value_text, double* out_value);
    // Moves parameter events when no process call does so. It never runs at the same time as
    // process, so both may use the same event handling.
    void (*flush)(const clap_plugin_t* plugin, const clap_input_events_t* in,
                  const clap_output_events_t* out);
} clap_plugin_params_t;

// Tells the host how much of what it has cached is stale. RESCAN_ALL, for changes such as added or
// removed parameters, is allowed only while the plug-in is deactivated.
enum {
    CLAP_PARAM_RESCAN_VALUES = 1 << 0,
    CLAP_PARAM_RESCAN_TEXT = 1 << 1,
    CLAP_PARAM_RESCAN_INFO = 1 << 2,
    CLAP_PARAM_RESCAN_ALL = 1 << 3,
};
typedef uint32_t clap_param_rescan_flags;
typedef uint32_t clap_param_clear_flags;

typedef struct clap_host_params {
    void (*rescan)(const clap_host_t* host, clap_param_rescan_flags flags);
    void (*clear)(const clap_host_t* host, clap_id param_id, clap_param_clear_flags flags);
    // Asks for a flush or a process call soon, so that changes made outside the audio thread reach
    // the host. Not for use on the audio thread, where process already carries events out.
    void (*request_flush)(const clap_host_t* host);
} clap_host_params_t;

// ---------------------------------------------------------------------------
// Extensions: state

#define CLAP_EXT_STATE "clap.state"

// A read may deliver less than asked without being at the end: if 1000 bytes are wanted and 400
// arrive, the loader asks again for 600, and stops at 0 or -1.
typedef struct clap_istream {
    void* ctx;
    // Bytes read, 0 at the end of the data, -1 on error.
    int64_t (*read)(const struct clap_istream* stream, void* buffer, uint64_t size);
} clap_istream_t;

// A write may also take only part of the data, so the saver continues after the bytes reported
// until all are out or the result is an error.
typedef struct clap_ostream {
    void* ctx;
    // Bytes written, -1 on error.
    int64_t (*write)(const struct clap_ostream* stream, const void* buffer, uint64_t size);
} clap_ostream_t;

typedef struct clap_plugin_state {
    bool (*save)(const clap_plugin_t* plugin, const clap_ostream_t* stream);
    bool (*load)(const clap_plugin_t* plugin, const clap_istream_t* stream);
} clap_plugin_state_t;

// For state changes the host cannot see by itself; a changed parameter value already implies them.
typedef struct clap_host_state {
    void (*mark_dirty)(const clap_host_t* host);
} clap_host_state_t;

// ---------------------------------------------------------------------------
// Extensions: ports

#define CLAP_EXT_NOTE_PORTS "clap.note-ports"

enum {
    CLAP_NOTE_DIALECT_CLAP = 1 << 0,
    CLAP_NOTE_DIALECT_MIDI = 1 << 1,
    CLAP_NOTE_DIALECT_MIDI_MPE = 1 << 2,
    CLAP_NOTE_DIALECT_MIDI2 = 1 << 3,
};

// supported_dialects is a mask, preferred_dialect a single bit of it: CLAP and MIDI together give
// 3. Four-byte fields and the name leave no padding, 12 + 256 = 268 bytes.
typedef struct clap_note_port_info {
    clap_id id;
    uint32_t supported_dialects;
    uint32_t preferred_dialect;
    char name[CLAP_NAME_SIZE];
} clap_note_port_info_t;

typedef struct clap_plugin_note_ports {
    uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input,
                clap_note_port_info_t* info);
} clap_plugin_note_ports_t;

#define CLAP_EXT_AUDIO_PORTS "clap.audio-ports"
#define CLAP_PORT_MONO "mono"
#define CLAP_PORT_STEREO "stereo"

enum {
    CLAP_AUDIO_PORT_IS_MAIN = 1 << 0,
    CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1 << 1,
    CLAP_AUDIO_PORT_PREFERS_64BITS = 1 << 2,
    CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1 << 3,
};

// The fields up to channel_count end at 268; the pointer is aligned to 272, and the padding after
// in_place_pair brings the size to 288.
typedef struct clap_audio_port_info {
    clap_id id;
    char name[CLAP_NAME_SIZE];
    uint32_t flags;
    uint32_t channel_count;
    const char* port_type;
    // The id of the port in the other direction that can share its buffer with this one, or
    // CLAP_INVALID_ID when input and output must stay apart.
    clap_id in_place_pair;
} clap_audio_port_info_t;

typedef struct clap_plugin_audio_ports {
    uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input,
                clap_audio_port_info_t* info);
} clap_plugin_audio_ports_t;

// ---------------------------------------------------------------------------
// Extensions: gui and timers

#define CLAP_EXT_GUI "clap.gui"
// Window systems are compared by content, not by pointer. The editor in gui_ext.cpp accepts x11
// alone.
#define CLAP_WINDOW_API_WIN32 "win32"
#define CLAP_WINDOW_API_COCOA "cocoa"
#define CLAP_WINDOW_API_X11 "x11"
#define CLAP_WINDOW_API_WAYLAND "wayland"

typedef void* clap_hwnd;
typedef void* clap_nsview;
typedef unsigned long clap_xwnd;

// The api string tells which union member is valid, so it has to be read first. The members share
// the same 8 bytes, hence 16 bytes in all.
typedef struct clap_window {
    const char* api;
    union {
        clap_nsview cocoa;
        clap_xwnd x11;
        clap_hwnd win32;
        void* ptr;
    };
} clap_window_t;

// The two ratio fields count only when preserve_aspect_ratio is set, and only their proportion
// matters: 1600 by 900 says the same as 16 by 9.
typedef struct clap_gui_resize_hints {
    bool can_resize_horizontally;
    bool can_resize_vertically;
    bool preserve_aspect_ratio;
    uint32_t aspect_ratio_width;
    uint32_t aspect_ratio_height;
} clap_gui_resize_hints_t;

// The host calls by slot position, 8 bytes each: set_parent is the eleventh pointer, at 10 * 8 =
// 80. A new entry in the middle would send calls to the wrong function.
typedef struct clap_plugin_gui {
    bool (*is_api_supported)(const clap_plugin_t* plugin, const char* api, bool is_floating);
    bool (*get_preferred_api)(const clap_plugin_t* plugin, const char** api, bool* is_floating);
    bool (*create)(const clap_plugin_t* plugin, const char* api, bool is_floating);
    void (*destroy)(const clap_plugin_t* plugin);
    bool (*set_scale)(const clap_plugin_t* plugin, double scale);
    bool (*get_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    bool (*can_resize)(const clap_plugin_t* plugin);
    bool (*get_resize_hints)(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
    // Both pointers are input and output: the host passes the size it would like and reads back
    // the nearest one the plug-in can take.
    bool (*adjust_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    bool (*set_size)(const clap_plugin_t* plugin, uint32_t width, uint32_t height);
    bool (*set_parent)(const clap_plugin_t* plugin, const clap_window_t* window);
    bool (*set_transient)(const clap_plugin_t* plugin, const clap_window_t* window);
    void (*suggest_title)(const clap_plugin_t* plugin, const char* title);
    bool (*show)(const clap_plugin_t* plugin);
    bool (*hide)(const clap_plugin_t* plugin);
} clap_plugin_gui_t;

typedef struct clap_host_gui {
    void (*resize_hints_changed)(const clap_host_t* host);
    bool (*request_resize)(const clap_host_t* host, uint32_t width, uint32_t height);
    bool (*request_show)(const clap_host_t* host);
    bool (*request_hide)(const clap_host_t* host);
    // When was_destroyed is true, the host still has to call the plug-in's destroy to acknowledge
    // it.
    void (*closed)(const clap_host_t* host, bool was_destroyed);
} clap_host_gui_t;

#define CLAP_EXT_TIMER_SUPPORT "clap.timer-support"

typedef struct clap_plugin_timer_support {
    void (*on_timer)(const clap_plugin_t* plugin, clap_id timer_id);
} clap_plugin_timer_support_t;

// The host chooses the id and writes it to timer_id; the same id comes back in on_timer and is
// needed to unregister. The host may lengthen a very short period.
typedef struct clap_host_timer_support {
    bool (*register_timer)(const clap_host_t* host, uint32_t period_ms, clap_id* timer_id);
    bool (*unregister_timer)(const clap_host_t* host, clap_id timer_id);
} clap_host_timer_support_t;

#define CLAP_EXT_POSIX_FD_SUPPORT "clap.posix-fd-support"

enum {
    CLAP_POSIX_FD_READ = 1 << 0,
    CLAP_POSIX_FD_WRITE = 1 << 1,
    CLAP_POSIX_FD_ERROR = 1 << 2,
};
typedef uint32_t clap_posix_fd_flags_t;

typedef struct clap_plugin_posix_fd_support {
    void (*on_fd)(const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags);
} clap_plugin_posix_fd_support_t;

// Unregister a descriptor before closing it, since the system may give the same number to another
// file that the host would then go on watching.
typedef struct clap_host_posix_fd_support {
    bool (*register_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    bool (*modify_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    bool (*unregister_fd)(const clap_host_t* host, int fd);
} clap_host_posix_fd_support_t;

#define CLAP_EXT_THREAD_CHECK "clap.thread-check"

typedef struct clap_host_thread_check {
    bool (*is_main_thread)(const clap_host_t* host);
    bool (*is_audio_thread)(const clap_host_t* host);
} clap_host_thread_check_t;

// ---------------------------------------------------------------------------
// Our own host extension, offered only by the standalone application. Its
// presence tells the plug-in that it runs there.

#define TONWICK_EXT_STANDALONE "com.orrevin.tonwick.standalone/1"

// The result allows a first call with a null reply to learn the space needed: a reply of 20 bytes
// returns 21, and a buffer of 21 then holds it with its NUL. A result above capacity means the
// text was cut.
typedef struct clap_host_standalone {
    // Asks the application to open its audio/MIDI settings window.
    void (*show_settings)(const clap_host_t* host);
    // Answers a JSON request; writes at most capacity bytes of the reply and
    // its NUL into reply (which may be NULL) and returns the reply's length
    // plus 1, whatever the capacity.
    size_t (*audio_midi_settings)(const clap_host_t* host, const char* request, char* reply,
                                  size_t capacity);
} clap_host_standalone_t;

#ifdef __cplusplus
} // extern "C"

// The layouts of CLAP 1.2.2 on x86-64; a host reads these bytes directly.
static_assert(sizeof(clap_version_t) == 12);
// 12 bytes of version, 4 of padding and three 8-byte pointers make 40. These sums assume 64-bit
// pointers, so a 32-bit C++ build stops here.
static_assert(sizeof(clap_plugin_entry_t) == 40);
static_assert(sizeof(clap_plugin_factory_t) == 24);
static_assert(sizeof(clap_plugin_descriptor_t) == 88);
static_assert(offsetof(clap_plugin_descriptor_t, id) == 16);
static_assert(offsetof(clap_plugin_descriptor_t, features) == 80);
static_assert(sizeof(clap_plugin_t) == 96);
// The size alone would not notice two members of equal width changing places; the offsets catch
// that for the members they name.
static_assert(offsetof(clap_plugin_t, process) == 72);
static_assert(offsetof(clap_plugin_t, on_main_thread) == 88);
static_assert(sizeof(clap_host_t) == 88);
static_assert(offsetof(clap_host_t, get_extension) == 56);
static_assert(sizeof(clap_process_t) == 64);
static_assert(offsetof(clap_process_t, frames_count) == 8);
static_assert(offsetof(clap_process_t, transport) == 16);
static_assert(offsetof(clap_process_t, audio_outputs) == 32);
static_assert(offsetof(clap_process_t, audio_outputs_count) == 44);
static_assert(offsetof(clap_process_t, in_events) == 48);
static_assert(offsetof(clap_process_t, out_events) == 56);
static_assert(sizeof(clap_audio_buffer_t) == 32);
static_assert(offsetof(clap_audio_buffer_t, channel_count) == 16);
static_assert(sizeof(clap_input_events_t) == 24);
static_assert(sizeof(clap_output_events_t) == 16);
static_assert(sizeof(clap_event_header_t) == 16);
static_assert(offsetof(clap_event_header_t, space_id) == 8);
static_assert(offsetof(clap_event_header_t, type) == 10);
static_assert(sizeof(clap_event_note_t) == 40);
static_assert(offsetof(clap_event_note_t, channel) == 22);
static_assert(offsetof(clap_event_note_t, key) == 24);
static_assert(offsetof(clap_event_note_t, velocity) == 32);
static_assert(sizeof(clap_event_midi_t) == 24);
static_assert(offsetof(clap_event_midi_t, data) == 18);
static_assert(sizeof(clap_event_param_value_t) == 56);
static_assert(offsetof(clap_event_param_value_t, cookie) == 24);
static_assert(offsetof(clap_event_param_value_t, value) == 48);
static_assert(sizeof(clap_event_param_gesture_t) == 20);
// 16 bytes of header, flags padded to 8, nine 8-byte fields up to byte 96, then bar_number and the
// two halves of the time signature: 104.
static_assert(sizeof(clap_event_transport_t) == 104);
static_assert(offsetof(clap_event_transport_t, flags) == 16);
static_assert(offsetof(clap_event_transport_t, tempo) == 40);
static_assert(offsetof(clap_event_transport_t, tsig_num) == 100);
static_assert(offsetof(clap_event_transport_t, tsig_denom) == 102);
static_assert(sizeof(clap_param_info_t) == 1320);
static_assert(offsetof(clap_param_info_t, name) == 16);
static_assert(offsetof(clap_param_info_t, module) == 272);
static_assert(offsetof(clap_param_info_t, min_value) == 1296);
static_assert(sizeof(clap_plugin_params_t) == 48);
static_assert(sizeof(clap_host_params_t) == 24);
static_assert(sizeof(clap_istream_t) == 16);
static_assert(sizeof(clap_ostream_t) == 16);
static_assert(sizeof(clap_plugin_state_t) == 16);
static_assert(sizeof(clap_note_port_info_t) == 268);
static_assert(sizeof(clap_audio_port_info_t) == 288);
static_assert(offsetof(clap_audio_port_info_t, port_type) == 272);
static_assert(offsetof(clap_audio_port_info_t, in_place_pair) == 280);
// Fifteen pointers of 8 bytes. A dropped or added slot fails here, but a swap of two neighbours
// such as show and hide would pass.
static_assert(sizeof(clap_plugin_gui_t) == 120);
static_assert(sizeof(clap_host_gui_t) == 40);
static_assert(sizeof(clap_window_t) == 16);
static_assert(sizeof(clap_gui_resize_hints_t) == 12);
static_assert(offsetof(clap_plugin_gui_t, set_parent) == 80);
static_assert(offsetof(clap_host_gui_t, request_resize) == 8);
static_assert(sizeof(clap_plugin_timer_support_t) == 8);
static_assert(sizeof(clap_host_timer_support_t) == 16);
static_assert(sizeof(clap_host_standalone_t) == 16);
#endif
