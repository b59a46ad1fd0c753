export const DEFAULT_RANGE: [number, number]
export const ANY: string
export function configuredPorts(): [number, number] | null
export function portIn(range?: [number, number]): number
export function freePort(range?: [number, number]): Promise<number>
export function listenAddress(address?: string): Promise<string>
