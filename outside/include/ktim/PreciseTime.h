// The precise clock of the common library: monotonic seconds.
//
// Readings start above 30 seconds when the process starts (the clock counts from an epoch one
// hour before the first reading), so "more than 30 seconds since time 0" holds from the start.
#pragma once

#include <aerotile/Export.h>

#include <functional>

using ktim_Clock = std::function<double()>;

// The current reading in seconds.
AEROTILE_API double ktim_PreciseTime();

// Replaces the clock (tests do this); an empty function restores the real one. Returns the
// previous clock.
AEROTILE_API ktim_Clock ktim_SetClock(ktim_Clock clock);
