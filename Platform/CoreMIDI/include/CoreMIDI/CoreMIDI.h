// CoreMIDI of the simulated machine: what a MIDI driver plug-in uses of it.
#pragma once

#include <CoreMIDI/MIDIServices.h>
#include <CoreMIDI/MIDISetup.h>
