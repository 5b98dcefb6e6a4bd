// ALSA control plugin of the simulated board's sound card ("type board").
//
// Offers the codec controls that the programs set through the mixer API:
// the microphone gain "ADC PCM" (capture volume 0..127) and the speaker gain
// "tccvol" (0..100). Values live in the board's controls file, so the
// capture end of the card and the amixer stand-in see the same settings.
//
//   ctl.default { type board  controls "/path/to/controls" }
#include "board/sound/board_sound_controls.h"

#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Ties the name ALSA clients see to the key under which the value is stored, so the two may
// differ.
struct element {
    const char* ctlName;  // name of the control
    const char* key;      // name in the controls file
    snd_ctl_elem_iface_t iface;
    long min, max, def;
};

// The position in this table is the key that find_elem returns and the other callbacks index with,
// and position + 1 is the numid that find_elem accepts. Reordering the rows therefore changes
// which control a numid selects.
const element kElements[] = {
    {"ADC PCM Capture Volume", board_sound::ADC_ELEMENT, SND_CTL_ELEM_IFACE_MIXER, 0, board_sound::ADC_MAX,
     board_sound::ADC_DEFAULT},
    {"tccvol", "tccvol", SND_CTL_ELEM_IFACE_MIXER, 0, 100, 100},
};
constexpr int kCount = sizeof(kElements) / sizeof(kElements[0]);

// The ext structure that ALSA works on lives inside this object, so the object has to outlast the
// open handle; private_data leads the callbacks back to it.
struct board_ctl {
    snd_ctl_ext_t ext{};
    std::string controls;
};

int elem_count(snd_ctl_ext_t*) { return kCount; }

int elem_list(snd_ctl_ext_t*, unsigned int offset, snd_ctl_elem_id_t* id) {
    if (offset >= static_cast<unsigned>(kCount)) return -EINVAL;
    snd_ctl_elem_id_set_interface(id, kElements[offset].iface);
    snd_ctl_elem_id_set_name(id, kElements[offset].ctlName);
    return 0;
}

// A numid of 0 means that none was given, so it is not compared, and the name may be null. Either
// one matching is enough: numid 2 finds "tccvol" at index 1 even without a name.
snd_ctl_ext_key_t find_elem(snd_ctl_ext_t*, const snd_ctl_elem_id_t* id) {
    const char* name = snd_ctl_elem_id_get_name(id);
    unsigned numid = snd_ctl_elem_id_get_numid(id);
    for (int i = 0; i < kCount; ++i) {
        if ((numid && numid == static_cast<unsigned>(i + 1)) || (name && std::strcmp(name, kElements[i].ctlName) == 0))
            return static_cast<snd_ctl_ext_key_t>(i);
    }
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

int get_attribute(snd_ctl_ext_t*, snd_ctl_ext_key_t key, int* type, unsigned int* acc, unsigned int* count) {
    if (key >= static_cast<snd_ctl_ext_key_t>(kCount)) return -EINVAL;
    *type = SND_CTL_ELEM_TYPE_INTEGER;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = 1;
    return 0;
}

int get_integer_info(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep) {
    if (key >= static_cast<snd_ctl_ext_key_t>(kCount)) return -EINVAL;
    *imin = kElements[key].min;
    *imax = kElements[key].max;
    *istep = 1;
    return 0;
}

// Goes to the controls file on every call and caches nothing, so a change made by another process
// shows up at the next read.
int read_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
    auto* c = static_cast<board_ctl*>(ext->private_data);
    if (key >= static_cast<snd_ctl_ext_key_t>(kCount)) return -EINVAL;
    *value = board_sound::read_control(c->controls, kElements[key].key, kElements[key].def);
    return 0;
}

int write_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
    auto* c = static_cast<board_ctl*>(ext->private_data);
    if (key >= static_cast<snd_ctl_ext_key_t>(kCount)) return -EINVAL;
    const element& e = kElements[key];
    // Values outside the range are clamped, not refused: 150 for "tccvol" is stored as 100, and -5
    // as 0.
    long v = *value < e.min ? e.min : (*value > e.max ? e.max : *value);
    // The old value has to be read before the write replaces it. The result follows ALSA's
    // convention, 1 for a changed value and 0 for an unchanged one, so setting 150 while 100 is
    // stored returns 0.
    long old = board_sound::read_control(c->controls, e.key, e.def);
    if (board_sound::write_control(c->controls, e.key, v) != 0) return -EIO;
    return old != v ? 1 : 0;
}

void subscribe_events(snd_ctl_ext_t*, int) {}

// No change events are produced; -EAGAIN tells ALSA that none is waiting.
int read_event(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned int*) { return -EAGAIN; }

// Runs when the handle is closed and frees the ext structure together with its owner.
void close_ctl(snd_ctl_ext_t* ext) { delete static_cast<board_ctl*>(ext->private_data); }

// Callbacks not set here stay null through the value initialisation. Both controls are integers,
// so only the integer readers and writers are supplied.
const snd_ctl_ext_callback_t kCallbacks = [] {
    snd_ctl_ext_callback_t cb{};
    cb.close = close_ctl;
    cb.elem_count = elem_count;
    cb.elem_list = elem_list;
    cb.find_elem = find_elem;
    cb.get_attribute = get_attribute;
    cb.get_integer_info = get_integer_info;
    cb.read_integer = read_integer;
    cb.write_integer = write_integer;
    cb.subscribe_events = subscribe_events;
    cb.read_event = read_event;
    return cb;
}();

}  // namespace

// Entry point that ALSA calls to open a control of this type. The macro supplies the parameters
// used below: handlep, name, root, conf and mode.
extern "C" SND_CTL_PLUGIN_DEFINE_FUNC(board) {
    (void)root;
    auto* c = new board_ctl();
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!std::strcmp(id, "comment") || !std::strcmp(id, "type") || !std::strcmp(id, "hint")) continue;
        const char* str;
        // A "controls" entry that is not a string fails this test and ends in the unknown-field
        // error below.
        if (!std::strcmp(id, "controls") && snd_config_get_string(n, &str) >= 0) {
            c->controls = str;
            continue;
        }
        SNDERR("Unknown field %s", id);
        delete c;
        return -EINVAL;
    }
    c->ext.version = SND_CTL_EXT_VERSION;
    c->ext.card_idx = 0;
    // Copying at most size - 1 bytes leaves the last byte at the zero set by ext{}, so each string
    // stays terminated.
    std::strncpy(c->ext.id, "board", sizeof(c->ext.id) - 1);
    std::strncpy(c->ext.driver, "board", sizeof(c->ext.driver) - 1);
    std::strncpy(c->ext.name, "Simulated board", sizeof(c->ext.name) - 1);
    std::strncpy(c->ext.longname, "Simulated board sound", sizeof(c->ext.longname) - 1);
    std::strncpy(c->ext.mixername, "board", sizeof(c->ext.mixername) - 1);
    // With no events to report there is no descriptor to poll.
    c->ext.poll_fd = -1;
    c->ext.callback = &kCallbacks;
    c->ext.private_data = c;
    int err = snd_ctl_ext_create(&c->ext, name, mode);
    // Until creation succeeds the object belongs to this function and is freed here; afterwards
    // close_ctl frees it.
    if (err < 0) {
        delete c;
        return err;
    }
    *handlep = c->ext.handle;
    return 0;
}

extern "C" {
// Exports the versioned symbol that ALSA looks for when it loads the plugin library.
SND_CTL_PLUGIN_SYMBOL(board);
}
