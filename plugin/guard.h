#pragma once
// The fault barrier of every C callback the host (or a timer of the host)
// calls: a fault that reaches it is written to the error log once, in the
// fault hook's "panic on thread" form (see log.h), and the callback answers
// its fallback. A callback whose body cannot fail (a constant answer) is
// noexcept instead. Sees no engine, so every part of the plug-in uses it.

#include "fault_barrier.h"
#include "log.h"
