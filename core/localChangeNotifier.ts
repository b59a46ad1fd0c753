export type ChangeListener = () => void

/** Tells listeners that a local change was journaled. Only the journal append calls `notify`. */
export class LocalChangeNotifier {
  // A Set keeps insertion order and ignores a listener that is already present.
  private readonly listeners = new Set<ChangeListener>()

  subscribe(listener: ChangeListener): () => void {
    this.listeners.add(listener)
    return () => {
      this.listeners.delete(listener)
    }
  }

  /** Calls every listener once, synchronously, in the order they were added. */
  notify(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener()
      } catch (error) {
        // The change is already stored; one faulty listener must not fail it nor starve the rest.
        console.error('change listener failed', error)
      }
    }
  }
}
