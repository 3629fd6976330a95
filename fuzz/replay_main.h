// The replay of a fuzz target's inputs (replay_main.cpp): argv[0] is the program's name as the
// usage shows it, argv[1...] the folders and files of inputs. The exit status: 0 when every input
// ran (a finding aborts before), 2 on a usage error or an input that cannot be read.
#pragma once

#include <cstddef>
#include <cstdint>

int replay_inputs(int (*target)(const std::uint8_t* data, std::size_t size), int argc, char** argv);
