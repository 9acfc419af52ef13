"""`python3 -m pricenets_eval`: the command, as the launcher runs it."""
import sys

from .cli import main

sys.exit(main(sys.argv[1:], sys.argv[0]))
