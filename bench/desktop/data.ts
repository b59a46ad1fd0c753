// Prints the benchmark data set (bench/core-data.ts) as JSON, for the desktop benchmark to load.
import { makeData } from '../core-data'

process.stdout.write(JSON.stringify(makeData()))
