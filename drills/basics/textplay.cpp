// Character arrays, a bounded concatenation and a digit string turned into a number.
#include <cstdio>
#include <cstdlib>

#include "bounded.h"

int main() {
  char myString[100] = "Quick Brown Fox";
  char myStr1[100] = "Today is ";
  char myStr2[100] = "great day to learn C";
  char inputNum[10] = "42";

  printf("%s\n", myString);
  strncat_s(myStr1, sizeof myStr1, myStr2, 10);
  printf("%s\n", myStr1);

  int i = atoi(inputNum);
  i = i + 1;
  printf("i = %d", i);
  printf("Finished");
  return 0;
}
