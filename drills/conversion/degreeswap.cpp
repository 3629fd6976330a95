// Conversions in both directions, with the conversion functions in a file of their own.
#include <cstdio>

double fahrenheitToCelsius(double fahrenheit);
double celsiusToFahrenheit(double celsius);

int main() {
  double fahrenheit = 75.5;
  double celsius = 23.2;
  printf("%3.1lf Fahrenheit is %3.1lf Celsius\n", fahrenheit, fahrenheitToCelsius(fahrenheit));
  printf("%3.1lf Celsius is %3.1lf Fahrenheit\n", celsius, celsiusToFahrenheit(celsius));
  return 0;
}
