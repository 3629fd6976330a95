// One Fahrenheit temperature converted to Celsius by a function.
#include <cstdio>

double fahrenheitToCelsius(double fahrenheit);

int main() {
  double fahrenheit = 80.1;
  double celsius = fahrenheitToCelsius(fahrenheit);
  printf("The temperature %3.1lf Fahrenheit is %3.1lf Celsius\n", fahrenheit, celsius);
  return 0;
}

double fahrenheitToCelsius(double fahrenheit) { return (fahrenheit - 32.0) * 5.0 / 9.0; }
