"""pricenets-eval: is the model any better than a naive guess?

Runs densetech, densebase or closecast on a file (or reads a report saved from
one), prints the model's figures beside naive baselines computed over the same
rows or days, and with --plot draws a picture with gnuplot.

The modules, in the order a run passes through them:
  cli        the command line: options, the check before each run, the table
  check      findings on a file read by a program's own rules
  reading    those reading rules (the dense programs' rows, closecast's days)
  runner     finding a program and running it in a private directory
  densetech, densebase, closecast
             one per program: its report's parser, figures, text and picture
  windows    closecast over several windows of 30 days, pooled
  figures    what the three share: error metrics, the verdict, the notes
  gnuplot    drawing a picture and putting it in place
"""

PROGRAMS = ("densetech", "densebase", "closecast")
