// The object from which the test programs take their precompiled headers (see CMakeLists.txt).
