// The average of a week of daily high temperatures, rounded to one decimal place.
#include <cmath>
#include <cstdio>

int main() {
  double average = 0.0;
  double temperature[7] = {71.6, 74.0, 75.1, 75.1, 73.7, 73.6, 72.0};

  for (int i = 0; i <= 6; i++) {
    average += temperature[i];
  }
  average = average / 7.0;
  average = round(average * 10.0) / 10.0;

  printf("The average high temperature for the week is %3.1lf", average);
  return 0;
}
