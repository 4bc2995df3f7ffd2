// Test support library; see the headers beside this file.
