"""pricenets-eval: is the model any better than a naive guess?

Runs densetech, densebase or closecast on a file (or reads a report saved from
one), prints the model's figures beside naive baselines computed over the same
rows or days, and with --plot draws a picture with gnuplot.

The modules, in the order a run passes through them (each imports only
modules below it in this list, none above):
  cli        the command line: options, usage, help, and the call into runs
             (or convert)
  convert    rewriting an exporter's file in the layout a program reads
  runs       one command's runs: the check of every input, the program run on
             each (seeds, the pool of several at once), the command's
             signals, private directory, clean-up and exit status
  inputs     every input read once into a private copy and checked; a
             saved report read the same way instead of a run
  output     the whole report of one file, the table of many (text, CSV,
             JSON), the standard streams
  results    the one document every table, CSV and JSON is made from: each
             file's seeds, the adjusted p-values, the footer; merging saved
             results
  windows    closecast over several windows of 30 days, pooled
  densetech, densebase, closecast
             one per program: how it is run, its report's parser, figures,
             text and picture
  dense      what densetech and densebase share as programs: the file they
             read, their rows, their reports' first line
  check      findings on a file read by a program's own rules
  reading    those reading rules (the dense programs' rows, closecast's days)
  gnuplot    drawing a picture and putting it in place
  runner     finding a program and running it in a private directory
  files      writing a file for the user: whole and renamed into place, or
             into a device, a FIFO or standard output; never over an input
  reports    what reading the programs' reports shares: number patterns, the
             'Loaded' line, a report belonging to its file
  significance
             the statistics held to R's: Diebold-Mariano, Holm, BH, the sign
             test, the verdict over seeds, following yesterday's close
  scoring    the error metrics, the baselines, the skill score and the
             verdict words, the notes under a table
  errors     the failure the command reports, and the signals that end it
  records    classes of named fields with their defaults (what dataclasses
             would make, without its cost at start-up)
"""

PROGRAMS = ("densetech", "densebase", "closecast")
