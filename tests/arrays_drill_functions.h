// The functions of three array drills that the tests call directly, for the cases their programs
// never reach (an uncalled function, a swap of one variable with itself, an empty array, ties).
// The drills are compiled for the tests as objects of their own, each with its main renamed
// (tests/CMakeLists.txt), so they keep their own includes and their functions their own linkage.
#pragma once

// drills/arrays/exchange.cpp
void swapByPointer(int* first, int* second);
// drills/arrays/stridebench.cpp
void addByPointer(int* array, int count);
void addByIndex(int* array, int count);
// drills/arrays/ptrpad.cpp
int findMax(const int* start);
