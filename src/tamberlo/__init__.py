"""tamberlo: a recording service for one networked household robot."""
