// Shows where an array's elements lie and a pointer walking over them.
#include <stdio.h>

#include <applibs/log.h>

#include "stay_open.h"

int main(void) {
  Log_Debug("High Level Application\n");

  int scores[6] = {4, 6, 9, 10, 2, 1};
  int* scoreptr = &scores[0];

  printf("scores address is %p\n", (void*)scores);
  printf("scoreptr is pointing to score address %p\n", (void*)scoreptr);
  printf("scoreptr is currently pointing to the value %d\n", *scoreptr);

  scoreptr++;
  printf("scores[1] address is %p\n", (void*)&scores[1]);
  printf("scoreptr is pointing to score address %p\n", (void*)scoreptr);
  printf("scoreptr is currently pointing to the value %d\n", *scoreptr);

  scoreptr += 2;
  printf("scores[3] address is %p\n", (void*)&scores[3]);
  printf("scoreptr is pointing to score address %p\n", (void*)scoreptr);
  printf("scoreptr is currently pointing to the value %d\n", *scoreptr);

  // Stay running as the board expects, asleep rather than spinning, the lines shown first.
  stay_open();
}
