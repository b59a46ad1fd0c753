import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { enforceFieldLimits } from './fieldLimits'
import './style.css'

enforceFieldLimits()
createApp(App).use(createPinia()).mount('#app')
