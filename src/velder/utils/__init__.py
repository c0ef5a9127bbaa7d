"""Extension modules of velder."""
