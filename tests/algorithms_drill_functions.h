// The functions of the two timing drills that the tests call directly: their results (the sorted
// arrays, the index found) are never printed. The drills are compiled for the tests as objects of
// their own, each with its main renamed and its copies of compareInts and secondsBetween prefixed
// with the drill's name (tests/CMakeLists.txt).
#pragma once

#include <ctime>

// drills/algorithms/seekrace.cpp
int linearSearch(const int* array, int count, int value);
int seekrace_compareInts(const void* first, const void* second);
double seekrace_secondsBetween(clock_t start, clock_t end);
// drills/algorithms/orderrace.cpp
void insertionSort(int* array, int count);
int orderrace_compareInts(const void* first, const void* second);
double orderrace_secondsBetween(clock_t start, clock_t end);
