// Conditions on fixed truth values, then a planet named by a switch.
#include <cstdio>

// Tests three conditions and one switch on values set in the code, so each run prints the same:
// true, true, false, then Jupiter.
int main() {
  bool first = true;
  bool second = false;
  bool third = true;

  if (first && !second) {
    printf("The first condition is true\n");
  } else {
    printf("The first condition is false\n");
  }
  if (first || second) {
    printf("The second condition is true\n");
  } else {
    printf("The second condition is false\n");
  }
  if (!third) {
    printf("The third condition is true\n");
  } else {
    printf("The third condition is false\n");
  }

  int planet = 5;
  // Numbers run outward from the Sun, starting at 1. Without its break, case 5 would run on and
  // print Saturn and the later names too.
  switch (planet) {
    case 1: printf("Mercury"); break;
    case 2: printf("Venus"); break;
    case 3: printf("Earth"); break;
    case 4: printf("Mars"); break;
    case 5: printf("Jupiter"); break;
    case 6: printf("Saturn"); break;
    case 7: printf("Uranus"); break;
    case 8: printf("Neptune"); break;
    default: printf("Not a planet"); break;
  }
  return 0;
}
