// A stand-in for the editor program: it speaks the protocol over the socket
// it is given and misbehaves on request. CreateView is answered with
// LoadStarted, LoadFinished and Drawn for its start address; an Evaluate is
// echoed back as the page's Message, unless its script is one of the
// commands below; a drag starts unless its path is empty; a panel chooses
// "<folder>/chosen.<extension>"; an HttpGet answers 200 "got <url>".
//
//   die           exits with status 3
//   kill          ends by SIGKILL
//   hang          stops reading (and answering) for good
//   oversize      sends a frame longer than MAX_FRAME
//   malformed     sends a LoadStarted without its text
//   log           sends one Log frame of each kind
//
// With TONWICK_FAKE_EDITOR_RECORD set, it writes its arguments and its open
// descriptors there when it starts.

#include "editor_protocol.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int fd = -1;

void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::exit(1);
        done += static_cast<std::size_t>(n);
    }
}

void send(wire::Writer& writer) {
    auto frame = std::move(writer).finish();
    if (frame) write_all(*frame);
}

void send(wire::Writer&& writer) {
    send(writer);
}

void record(int argc, char** argv) {
    const char* path = std::getenv("TONWICK_FAKE_EDITOR_RECORD");
    if (path == nullptr) return;
    // Listed before the record is opened, so that its own file is not.
    std::ostringstream out;
    for (int i = 0; i < argc; ++i)
        out << argv[i] << (i + 1 < argc ? " " : "\n");
    out << "ppid " << getppid() << "\nfds";
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) out << ' ' << e->d_name;
        closedir(dir);
    }
    out << "\n";
    std::ofstream(path) << out.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "--socket") != 0 ||
        std::strcmp(argv[3], "--parent-pid") != 0)
        return 2;
    fd = std::atoi(argv[2]);
    if (std::atol(argv[4]) != static_cast<long>(getppid())) return 2;
    record(argc, argv);

    wire::FrameBuffer in;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return 0; // the socket's end
        in.append(buffer, static_cast<std::size_t>(n));
        while (auto frame = in.next()) {
            wire::Reader r(frame->body);
            switch (frame->kind) {
            case wire::Kind::CreateView: {
                r.u64();
                r.u32();
                r.u32();
                r.u32();
                const std::string url = r.text();
                r.texts();
                send(wire::Writer(wire::Kind::LoadStarted).text(url));
                send(wire::Writer(wire::Kind::LoadFinished).text(url));
                send(wire::Writer(wire::Kind::Drawn));
                break;
            }
            case wire::Kind::Evaluate: {
                const std::string script = r.text();
                if (script == "die") std::exit(3);
                if (script == "kill") raise(SIGKILL);
                if (script == "hang")
                    for (;;)
                        pause();
                if (script == "oversize") {
                    std::string head(4, '\0');
                    const std::uint32_t length = wire::MAX_FRAME + 1;
                    std::memcpy(head.data(), &length, 4);
                    write_all(head + static_cast<char>(wire::Kind::Message));
                } else if (script == "malformed") {
                    send(wire::Writer(wire::Kind::LoadStarted));
                } else if (script == "log") {
                    send(wire::Writer(wire::Kind::Log).u8(0).text("fake error line"));
                    send(wire::Writer(wire::Kind::Log).u8(1).text("fake drag line"));
                    send(wire::Writer(wire::Kind::Log).u8(2).text("fake fault"));
                } else {
                    send(wire::Writer(wire::Kind::Message).text(script));
                }
                break;
            }
            case wire::Kind::BeginDrag: {
                const std::uint32_t id = r.u32();
                const std::string path = r.text();
                send(wire::Writer(wire::Kind::DragDone).u32(id).u8(path.empty() ? 0 : 1));
                break;
            }
            case wire::Kind::ShowPanel: {
                const std::uint32_t id = r.u32();
                r.u8();
                r.text();
                const std::string folder = r.text();
                r.text();
                const std::string extension = r.text();
                send(wire::Writer(wire::Kind::PanelDone)
                         .u32(id)
                         .u8(1)
                         .text(folder + "/chosen." + extension));
                break;
            }
            case wire::Kind::HttpGet: {
                const std::uint32_t id = r.u32();
                const std::string url = r.text();
                send(wire::Writer(wire::Kind::HttpDone).u32(id).u8(1).u32(200).text("got " + url));
                break;
            }
            default:
                break;
            }
        }
        if (in.broken()) return 4;
    }
}
