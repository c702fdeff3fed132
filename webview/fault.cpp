#include "fault.h"

#include <exception>
#include <string>

namespace logs {

namespace {
Sink SINK = nullptr;
}

void set_sink(Sink sink) noexcept {
    SINK = sink;
}

void write(wire::LogKind which, std::string_view text) noexcept {
    if (SINK == nullptr) return;
    try {
        SINK(which, text);
    } catch (...) {
        // A line that cannot be sent (no memory left) is lost.
    }
}

void caught_fault(std::string_view where) noexcept {
    try {
        std::string line = "caught in ";
        line += where;
        line += ": ";
        try {
            throw;
        } catch (const std::exception& e) {
            line += e.what();
        } catch (...) {
            line += "a fault that is not a standard exception";
        }
        write(wire::LogKind::Fault, line);
    } catch (...) {
        // Describing the fault failed too (no memory left): the line is lost.
    }
}

} // namespace logs
