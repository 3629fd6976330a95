// One call of heads or tails against one toss of a coin.
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main() {
  printf("Enter h for heads or t for tails\n");
  const char call = (char)getchar();
  if (call == 't') {
    printf("You chose tails\n");
  } else {
    printf("You chose heads\n");
  }

  srand((unsigned int)time(NULL));
  const int toss = rand() % 2;  // 0 is tails, 1 is heads
  if (toss == 0) {
    printf("The coin toss result is tails\n");
  } else {
    printf("The coin toss result is heads\n");
  }

  if (toss == 0 && call == 't') {
    printf("The coin is tails. You Win!");
  } else if (toss == 1 && call == 'h') {
    printf("The coin is heads. You Win!");
  } else if (toss == 0 && call == 'h') {
    printf("The coin is tails. Better luck next time.");
  } else if (toss == 1 && call == 't') {
    printf("The coin is heads. Better luck next time.");
  }
  return 0;
}
