export interface Screenshot {
  name: string
  width: number
  height: number
  formFactor: 'wide' | 'narrow'
  label: string
}
export const SCREENSHOTS: Screenshot[]
