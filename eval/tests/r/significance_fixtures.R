# Writes the reference figures that eval/tests/test_significance.py holds
# the companion's statistics to: the Diebold-Mariano test of
# forecast::dm.test, the t distribution of pt, p.adjust's Holm and
# Benjamini-Hochberg, and binom.test, each on the series and counts below.
#
#   Rscript eval/tests/r/significance_fixtures.R > eval/tests/data/significance_r.txt
#
# Needs R and its forecast package (Debian: r-base-core, r-cran-forecast).
# Every number is written with 17 significant digits, so the series read
# back in Python are the very doubles R used.
suppressPackageStartupMessages(library(forecast))

num <- function(x) ifelse(is.na(x), "NA", sprintf("%.17g", x))
say <- function(...) cat(..., "\n", sep = "")

set.seed(20270104)
series <- list()
series$a1 <- rnorm(30)                       # 30 independent errors each
series$a2 <- rnorm(30, sd = 1.2)
series$b1 <- as.numeric(arima.sim(list(ar = 0.6), 90))   # 90 autocorrelated
series$b2 <- 0.8 * as.numeric(arima.sim(list(ar = 0.3), 90))
series$c1 <- rnorm(10)                       # a short one
series$c2 <- rnorm(10)
series$d1 <- rnorm(30, sd = 3)               # one far better than the other
series$d2 <- rnorm(30, sd = 0.5)
# The loss difference alternates in sign day by day: its lag-1
# autocovariance makes the h = 2 variance negative, and dm.test falls
# back to h = 1.
series$e1 <- rep(c(2, 0.5), 10) + rnorm(20, sd = 0.05)
series$e2 <- 1 + rnorm(20, sd = 0.05)
series$h1 <- c(1, -2, 3, 0)                  # worked by hand in the test
series$h2 <- c(1, 1, 1, 1)
for (name in names(series)) say("series ", name, " ", paste(num(series[[name]]), collapse = " "))

# dm: e1 e2 h power alternative varestimator statistic p-value h-used
dm <- function(a, b, h, power, alternative, varestimator = "acf") {
  r <- withCallingHandlers(
    dm.test(series[[a]], series[[b]], alternative = alternative, h = h, power = power,
            varestimator = varestimator),
    warning = function(w) invokeRestart("muffleWarning"))
  # dm.test names the horizon it fell back to in its result's parameter.
  say("dm ", a, " ", b, " ", h, " ", power, " ", alternative, " ", varestimator, " ",
      num(r$statistic), " ", num(r$p.value), " ", r$parameter[1])
}
for (pair in list(c("a1", "a2"), c("b1", "b2")))
  for (h in 1:2) for (power in 1:2) for (alt in c("two.sided", "less", "greater"))
    dm(pair[1], pair[2], h, power, alt)
for (h in 1:3) dm("c1", "c2", h, 2, "two.sided")
for (alt in c("two.sided", "less", "greater")) dm("d1", "d2", 1, 2, alt)
dm("e1", "e2", 2, 2, "two.sided")
dm("b1", "b2", 3, 2, "two.sided", "bartlett")
dm("b1", "b2", 4, 1, "greater", "bartlett")
dm("h1", "h2", 1, 2, "two.sided")

# pt: t df lower-tail probability
for (df in c(1, 2, 3, 9, 29, 89, 500))
  for (t in c(-40, -5, -2, -0.5, 0, 0.3, 1.5, 3, 8))
    say("pt ", num(t), " ", df, " ", num(pt(t, df)))

# padjust: name method, then the adjusted p-values in the input's order
pvalues <- list(
  hand = c(0.01, 0.04, 0.03, 0.005, 0.6),
  ties = c(0.02, 0.02, 0.5, 0.001, 0.02, 0.9, 0.04),
  missing = c(0.02, NA, 0.001, 0.5, 0.02),
  many = round(runif(20)^3, 6))
for (name in names(pvalues)) {
  say("pvalues ", name, " ", paste(num(pvalues[[name]]), collapse = " "))
  for (method in c("holm", "BH"))
    say("padjust ", name, " ", method, " ", paste(num(p.adjust(pvalues[[name]], method)), collapse = " "))
}

# binom: k n two-sided p-value of binom.test(k, n) (p = 0.5)
for (kn in list(c(0, 1), c(1, 1), c(1, 3), c(3, 10), c(5, 10), c(7, 10), c(10, 21), c(15, 20),
                c(19, 20), c(0, 20), c(25, 50), c(40, 50), c(480, 1000)))
  say("binom ", kn[1], " ", kn[2], " ", num(binom.test(kn[1], kn[2])$p.value))
