// Temperature conversions between Fahrenheit and Celsius.

double fahrenheitToCelsius(double fahrenheit) { return (fahrenheit - 32.0) * 5.0 / 9.0; }

double celsiusToFahrenheit(double celsius) { return celsius * 9.0 / 5.0 + 32.0; }
