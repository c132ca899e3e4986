# Top-level targets. `make demo` and `make check` install what they need.
BUILD ?= build
CC := gcc
CXX := g++
export BUILD

all: core
include framework/core.mk
