// ALSA I/O plugin of the simulated board's sound card ("type board").
//
// ALSA's own null device takes and gives samples as fast as a program asks,
// so a recorder thread reading the microphone would spin. This plugin is the
// board's clock-paced end of a stream: playback consumes frames at the
// stream's rate and keeps every frame written to it in a raw file, and
// capture produces frames at the stream's rate from a generated tone or a
// raw S16_LE file (looped), scaled by the board's "ADC PCM" control and
// silent while one of the codec's microphone capture switches is off.
//
// Configuration (all optional):
//   pcm.mic { type board  source "tone" | "file" | "silence"
//             tone 1000  level 0.5  file "/path/to/capture.raw"
//             controls "/path/to/controls" }
//   pcm.speaker { type board  output "/path/to/playback.raw" }
// A playback stream writes its frames to the output file as they are
// written to the stream, so the file holds a sound to its last frame while
// the stream stays open. Each opened stream gets a file of its own: the
// output path, then path.0001, path.0002, ... when that exists.
#include "board/sound/board_sound_controls.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

enum class Source { Silence, Tone, File };

struct board_pcm {
    snd_pcm_ioplug_t io{};
    int timer = -1;
    Source source = Source::Silence;
    double toneHz = 1000;
    double level = 0.5;
    std::string file;
    std::string controls;
    std::string output;
    int outputFd = -1;
    std::vector<int16_t> fileData;
    size_t filePos = 0;
    uint64_t generated = 0;
    // Stream clock: frames counted from the start time.
    struct timespec start{};
    uint64_t hwFrames = 0;
    bool running = false;
    double gain = 1.0;
    // The controls file as last read: it is read again only once it has
    // changed (the mixer replaces it through a rename).
    bool controlsKnown = false;
    struct stat controlsStat{};
};

void update_gain(board_pcm* p) {
    struct stat st{};
    const bool have = ::stat(p->controls.c_str(), &st) == 0;
    if (have && p->controlsKnown && st.st_ino == p->controlsStat.st_ino && st.st_dev == p->controlsStat.st_dev &&
        st.st_size == p->controlsStat.st_size && st.st_mtim.tv_sec == p->controlsStat.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == p->controlsStat.st_mtim.tv_nsec)
        return;
    p->gain = board_sound::capture_gain(board_sound::read_controls(p->controls));
    p->controlsKnown = have;
    p->controlsStat = st;
}

uint64_t elapsed_frames(const board_pcm* p) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double s = static_cast<double>(now.tv_sec - p->start.tv_sec) +
               static_cast<double>(now.tv_nsec - p->start.tv_nsec) / 1e9;
    if (s < 0) s = 0;
    return static_cast<uint64_t>(s * p->io.rate);
}

void arm_timer(board_pcm* p, bool on) {
    struct itimerspec its{};
    if (on && p->io.rate > 0 && p->io.period_size > 0) {
        long ns = static_cast<long>(1e9 * static_cast<double>(p->io.period_size) / p->io.rate);
        its.it_value.tv_sec = ns / 1000000000L;
        its.it_value.tv_nsec = ns % 1000000000L;
        its.it_interval = its.it_value;
    }
    timerfd_settime(p->timer, 0, &its, nullptr);
}

int cb_start(snd_pcm_ioplug_t* io) {
    auto* p = static_cast<board_pcm*>(io->private_data);
    clock_gettime(CLOCK_MONOTONIC, &p->start);
    p->hwFrames = 0;
    p->running = true;
    arm_timer(p, true);
    return 0;
}

int cb_stop(snd_pcm_ioplug_t* io) {
    auto* p = static_cast<board_pcm*>(io->private_data);
    p->running = false;
    arm_timer(p, false);
    return 0;
}

snd_pcm_sframes_t cb_pointer(snd_pcm_ioplug_t* io) {
    auto* p = static_cast<board_pcm*>(io->private_data);
    if (!p->running) return static_cast<snd_pcm_sframes_t>(p->hwFrames % io->buffer_size);
    uint64_t target = elapsed_frames(p);
    const uint64_t appl = io->appl_ptr;
    const uint64_t hw = io->hw_ptr;
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        // The device cannot play what has not been written yet; a clock
        // more than a period past the written frames is an underrun.
        uint64_t queued = appl >= hw ? appl - hw : 0;
        uint64_t limit = p->hwFrames + queued;
        if (target > limit) {
            p->hwFrames = limit;
            if (target - limit > io->period_size) return -EPIPE;
        } else if (target > p->hwFrames) {
            p->hwFrames = target;
        }
    } else {
        uint64_t filled = hw >= appl ? hw - appl : 0;
        uint64_t step = target > p->hwFrames ? target - p->hwFrames : 0;
        if (filled + step > io->buffer_size) return -EPIPE;  // overrun
        p->hwFrames += step;
    }
    return static_cast<snd_pcm_sframes_t>(p->hwFrames % io->buffer_size);
}

int16_t next_sample(board_pcm* p) {
    double v = 0;
    switch (p->source) {
    case Source::Silence:
        break;
    case Source::Tone:
        v = p->level * 32767.0 * std::sin(2.0 * M_PI * p->toneHz * static_cast<double>(p->generated) / p->io.rate);
        break;
    case Source::File:
        if (!p->fileData.empty()) {
            v = p->fileData[p->filePos];
            p->filePos = (p->filePos + 1) % p->fileData.size();
        }
        break;
    }
    ++p->generated;
    v *= p->gain;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    return static_cast<int16_t>(std::lrint(v));
}

snd_pcm_sframes_t cb_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                              snd_pcm_uframes_t size) {
    auto* p = static_cast<board_pcm*>(io->private_data);
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        // Interleaved S16: the frames lie one after the other.
        if (p->outputFd >= 0 && size > 0) {
            const snd_pcm_channel_area_t& a = areas[0];
            const auto* from = static_cast<const uint8_t*>(a.addr) + (a.first + a.step * offset) / 8;
            size_t left = static_cast<size_t>(size) * io->channels * sizeof(int16_t);
            while (left > 0) {
                ssize_t n = ::write(p->outputFd, from, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                from += n;
                left -= static_cast<size_t>(n);
            }
        }
        return static_cast<snd_pcm_sframes_t>(size);
    }
    // The microphone gain and capture switches as the mixer has them now.
    if (!p->controls.empty()) update_gain(p);
    for (snd_pcm_uframes_t f = 0; f < size; ++f) {
        int16_t s = next_sample(p);
        for (unsigned c = 0; c < io->channels; ++c) {
            const snd_pcm_channel_area_t& a = areas[c];
            auto* base = static_cast<uint8_t*>(a.addr) + (a.first + a.step * (offset + f)) / 8;
            std::memcpy(base, &s, sizeof s);
        }
    }
    return static_cast<snd_pcm_sframes_t>(size);
}

int cb_prepare(snd_pcm_ioplug_t* io) {
    auto* p = static_cast<board_pcm*>(io->private_data);
    p->hwFrames = 0;
    p->running = false;
    arm_timer(p, false);
    return 0;
}

int cb_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
    auto* p = static_cast<board_pcm*>(io->private_data);
    *revents = 0;
    if (nfds < 1) return 0;
    if (pfd[0].revents & POLLIN) {
        uint64_t expirations;
        while (::read(p->timer, &expirations, sizeof expirations) > 0) {
        }
        *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    }
    return 0;
}

int cb_close(snd_pcm_ioplug_t* io) {
    auto* p = static_cast<board_pcm*>(io->private_data);
    if (p->timer >= 0) ::close(p->timer);
    if (p->outputFd >= 0) ::close(p->outputFd);
    delete p;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = cb_start;
    c.stop = cb_stop;
    c.pointer = cb_pointer;
    c.transfer = cb_transfer;
    c.prepare = cb_prepare;
    c.poll_revents = cb_poll_revents;
    c.close = cb_close;
    return c;
}();

// The output file of a new playback stream: the path itself when it does
// not exist yet, else the first free path.NNNN.
int open_output(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (int i = 1; fd < 0 && errno == EEXIST && i <= 9999; ++i) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, ".%04d", i);
        fd = ::open((path + suffix).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    return fd;
}

bool load_file(board_pcm* p) {
    FILE* f = std::fopen(p->file.c_str(), "rb");
    if (!f) return false;
    int16_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(int16_t), 4096, f)) > 0) p->fileData.insert(p->fileData.end(), buf, buf + n);
    std::fclose(f);
    return !p->fileData.empty();
}

int set_constraints(snd_pcm_ioplug_t* io) {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 128, 64 * 1024)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) return err;
    return 0;
}

}  // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(board) {
    (void)root;
    auto* p = new board_pcm();
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        const char* str = nullptr;
        double d = 0;
        long l = 0;
        if (key == "source" && snd_config_get_string(n, &str) >= 0) {
            std::string s = str;
            p->source = s == "tone" ? Source::Tone : (s == "file" ? Source::File : Source::Silence);
        } else if (key == "tone" && (snd_config_get_integer(n, &l) >= 0 || snd_config_get_real(n, &d) >= 0)) {
            p->toneHz = l ? static_cast<double>(l) : d;
        } else if (key == "level" && (snd_config_get_real(n, &d) >= 0 || snd_config_get_integer(n, &l) >= 0)) {
            p->level = d ? d : static_cast<double>(l);
        } else if (key == "file" && snd_config_get_string(n, &str) >= 0) {
            p->file = str;
        } else if (key == "controls" && snd_config_get_string(n, &str) >= 0) {
            p->controls = str;
        } else if (key == "output" && snd_config_get_string(n, &str) >= 0) {
            p->output = str;
        } else {
            SNDERR("Unknown field %s", id);
            delete p;
            return -EINVAL;
        }
    }
    if (p->source == Source::File && !load_file(p)) {
        SNDERR("cannot read capture file %s", p->file.c_str());
        p->source = Source::Silence;
    }
    if (stream == SND_PCM_STREAM_PLAYBACK && !p->output.empty()) {
        p->outputFd = open_output(p->output);
        if (p->outputFd < 0) {
            int e = errno;
            SNDERR("cannot create playback file %s", p->output.c_str());
            delete p;
            return -e;
        }
    }
    p->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (p->timer < 0) {
        int e = errno;
        if (p->outputFd >= 0) ::close(p->outputFd);
        delete p;
        return -e;
    }
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "simulated board sound";
    p->io.callback = &kCallbacks;
    p->io.private_data = p;
    p->io.poll_fd = p->timer;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 0;
    p->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        ::close(p->timer);
        if (p->outputFd >= 0) ::close(p->outputFd);
        delete p;
        return err;
    }
    if ((err = set_constraints(&p->io)) < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

extern "C" {
SND_PCM_PLUGIN_SYMBOL(board);
}
